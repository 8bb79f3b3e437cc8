/*
 * Answers any request with the model's version, ignoring the request's contents.
 */
#include "app/routes/handlers.h"
#include "model/version.h"

namespace tolvane::app {

Response ver(const Request&) { return json_response({{"code", 1}, {"data", model::version()}}); }

}  // namespace tolvane::app
