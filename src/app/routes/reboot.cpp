#include "app/routes/handlers.h"

namespace tolvane::app {

Response reboot(const Request&) { throw std::runtime_error("reboot: not built yet"); }

}  // namespace tolvane::app
