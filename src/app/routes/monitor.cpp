#include "app/routes/handlers.h"
#include "model/montior.h"

namespace tolvane::app {

Response monitor(const Request&) { return json_response(model::return_montior()); }

}  // namespace tolvane::app
