// LOCAL ONLY, never committed: stands in until the HTTP client lands.
#include "platform/http_client.h"
namespace tolvane::platform {
std::variant<HttpReply, HttpFailure> perform(const HttpCall&) { return HttpFailure{HttpFailureKind::CannotConnect, "stub", false}; }
}
