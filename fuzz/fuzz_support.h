#pragma once
// Shared set-up of the harnesses.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace tolvane::fuzz {

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

inline void write_text(const std::string& path, std::string_view text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline std::string& work_dir() {
    static std::string dir;
    return dir;
}

// Makes a fresh directory and enters it: in memory where /dev/shm exists, so
// that the fsync of every config.ini rewrite costs nothing.  Removed at a
// normal exit; left for inspection after a crash.
inline const std::string& enter_work_dir(const char* name) {
    const char* base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string& dir = work_dir();
    dir = std::string(base) + "/tolvane-fuzz-" + name + "-XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr || ::chdir(dir.c_str()) != 0) {
        std::perror("fuzz work directory");
        std::abort();
    }
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(work_dir(), ignored);
    });
    return dir;
}

// The config.ini every harness that writes the file starts from.
inline constexpr std::string_view k_config =
    "[server]\n"
    "uuid = fuzz-uuid\n"
    "secretkey = fuzz-secret\n"
    "port = 10115\n"
    "token = old\n";

}  // namespace tolvane::fuzz
