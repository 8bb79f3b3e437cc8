#include "app/routes/handlers.h"

namespace tolvane::app {

Response update(const Request&) { throw std::runtime_error("update: not built yet"); }

}  // namespace tolvane::app
