#include "model/version.h"

#include "platform/settings.h"
#include "platform/spawn.h"

#include <cstdlib>
#include <thread>

namespace tolvane::model {

std::string version() {
    const char* value = std::getenv(platform::k_version_env);
    return value != nullptr ? std::string(value) : std::string("0.0.0");
}

void restart() { restart(std::chrono::seconds(3)); }

void restart(std::chrono::milliseconds delay) {
    std::this_thread::sleep_for(delay);
    // The child inherits 0-2 only, so the listening socket does not leak into
    // the restarted service.
    platform::Child child = platform::spawn({"service", platform::k_service_name, "restart"});
    platform::wait_child(child.pid);
}

}  // namespace tolvane::model
