#include "app/routes/handlers.h"

namespace tolvane::app {

Response set_token(const Request&) { throw std::runtime_error("set_token: not built yet"); }

}  // namespace tolvane::app
