// The /set_token body: any bytes as a JSON request body.  The handler may
// refuse or throw, but config.ini must stay a file that reads back with its
// other settings untouched and nothing added, whatever the token holds.
#include "app/identity.h"
#include "app/routes/handlers.h"
#include "fuzz_support.h"
#include "platform/ini.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

using namespace tolvane;

// Lines that start a section or an option (all but continuation lines).
int top_level_lines(const std::string& text) {
    int count = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.front() != '\t') ++count;
    }
    return count;
}

void require_intact() {
    std::ifstream in("config.ini", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    const platform::IniConfig conf = platform::IniConfig::parse(text.str());
    if (conf.get("server", "uuid") != "fuzz-uuid" || conf.get("server", "secretkey") != "fuzz-secret" ||
        conf.get("server", "port") != "10115" || !conf.has_option("server", "token") ||
        top_level_lines(text.str()) != 5) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::enter_work_dir("set_token");
    app::set_identity({"fuzz-uuid", "fuzz-secret"});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::write_text("config.ini", fuzz::k_config);
    app::Request request;
    request.method = "POST";
    request.target = request.path = "/set_token";
    request.headers = {{"Content-Type", "application/json"}};
    request.body = std::string(fuzz::text_of(data, size));
    try {
        (void)app::set_token(request);
    } catch (const std::exception&) {
        // The frame answers these with its 500 page.
    }
    require_intact();
    return 0;
}
