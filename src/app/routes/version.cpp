#include "app/routes/handlers.h"

namespace tolvane::app {

Response ver(const Request&) { throw std::runtime_error("ver: not built yet"); }

}  // namespace tolvane::app
