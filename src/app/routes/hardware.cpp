#include "app/routes/handlers.h"

namespace tolvane::app {

Response metrics(const Request&) { throw std::runtime_error("metrics: not built yet"); }

}  // namespace tolvane::app
