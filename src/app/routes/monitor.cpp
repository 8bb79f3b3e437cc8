#include "app/routes/handlers.h"

namespace tolvane::app {

Response monitor(const Request&) { throw std::runtime_error("monitor: not built yet"); }

}  // namespace tolvane::app
