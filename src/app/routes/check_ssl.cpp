#include "app/routes/handlers.h"

namespace tolvane::app {

Response get_ssl(const Request&) { throw std::runtime_error("get_ssl: not built yet"); }

}  // namespace tolvane::app
