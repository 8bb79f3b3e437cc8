#include "app/routes/handlers.h"
#include "platform/spawn.h"
#include "platform/text_forms.h"
#include "platform/utf8.h"

#include <filesystem>
#include <stdexcept>
#include <string>

namespace tolvane::app {
namespace {


}  // namespace

Response update(const Request&) {
    const std::string cwd = std::filesystem::current_path().string();
    const std::string script = cwd + "/extend/update-agent.sh";

    // Its messages go to the agent's own standard error; its status is not
    // looked at (a missing script shows when the shell runs it).
    const platform::Child chmod = platform::spawn({"chmod", "744", script});
    platform::wait_child(chmod.pid);

    const platform::Completed run = platform::run_and_capture(
        {"/bin/sh", "-c", platform::shell_quote(script) + " " + platform::shell_quote(cwd)}, {platform::ChildOutput::Pipe, {}});
    if (run.status != 0) {
        throw std::runtime_error("Command '" + script + " " + cwd + "' returned non-zero exit status " +
                                 std::to_string(run.status) + ".");
    }
    if (!platform::is_valid_utf8(run.output)) {
        throw std::runtime_error("update script output is not valid UTF-8");
    }
    return json_response({{"code", 1}, {"message", run.output}});
}

}  // namespace tolvane::app
