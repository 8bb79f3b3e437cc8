/*
 * Answers /monitor with what the model returns, as JSON.
 */
#include "app/routes/handlers.h"
#include "model/monitor.h"

namespace tolvane::app {

Response monitor(const Request&) { return json_response(model::return_monitor()); }

}  // namespace tolvane::app
