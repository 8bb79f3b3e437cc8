// The resident set of a program that loads the libraries the agent is linked
// with and does nothing else: the floor under the agent's own figure.  Each
// library is referenced by one function address, so none is dropped at link
// time, and none is initialised.
//
//   build/bench/bench_rss_floor      prints "VmRSS: N kB"
#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <cstring>
#include <string>

int main() {
    const void* volatile keep[] = {
        reinterpret_cast<const void*>(&curl_easy_init),
        reinterpret_cast<const void*>(&EVP_MD_fetch),
        reinterpret_cast<const void*>(&SSL_CTX_new),
        reinterpret_cast<const void*>(static_cast<std::string (*)(fmt::string_view, fmt::format_args)>(&fmt::vformat)),
    };
    (void)keep;
    std::string line;
    if (FILE* status = std::fopen("/proc/self/status", "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, status)) {
            if (std::strncmp(buffer, "VmRSS:", 6) == 0) line = buffer;
        }
        std::fclose(status);
    }
    std::fputs(line.c_str(), stdout);
    return line.empty() ? 1 : 0;
}
