/*
 * Answers /hardware with system information gathered anew for each request.
 */
#include "app/routes/handlers.h"
#include "model/hardware.h"

namespace tolvane::app {

Response metrics(const Request&) { return json_response(nlohmann::json(model::get_system_info())); }

}  // namespace tolvane::app
