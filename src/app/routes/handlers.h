#pragma once
// Route handlers.  Each takes the current request and returns its answer; an
// exception becomes the framework's 500 page and an error record.
#include "app/http_types.h"

namespace tolvane::app {

Response hello_world(const Request& request);   // /
Response heartbeat(const Request& request);     // /heartbeat
Response reboot(const Request& request);        // /reboot
Response metrics(const Request& request);       // /hardware
Response set_token(const Request& request);     // /set_token
Response update(const Request& request);        // /update
Response monitor(const Request& request);       // /monitor
Response ver(const Request& request);           // /version
Response get_ssl(const Request& request);       // /check_ssl

// The body /heartbeat answers: {"code":1,"data":{"time":time,"uuid":uuid}}
// in the answer form.
std::string heartbeat_body(const std::string& uuid, double time);

}  // namespace tolvane::app
