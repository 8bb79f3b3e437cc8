/*
 * Joins host paths to a root directory and reads files and directories there. read_text and
 * read_text_if share read_into, which reports failure as an errno value; one throws it and the
 * other turns it into nullopt.
 */
#include "platform/root_path.h"

#include "platform/spawn.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace tolvane::platform {

std::string under_root(std::string_view root, std::string_view path) {
    std::string result(root);
    while (result.size() > 1 && result.back() == '/') result.pop_back();
    // The loop leaves a lone "/", which is cleared so that the path's own slash is not doubled. An
    // empty root therefore acts like "/", and "/tmp/t//" like "/tmp/t".
    if (result == "/") result.clear();
    if (path.empty() || path.front() != '/') result += '/';
    result += path;
    return result;
}

namespace {

int read_into(const std::string& path, std::string& out) {
    int fd;
    // An open interrupted by a signal is tried again rather than reported as a failure.
    do {
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    try {
        out = read_all(fd);
    } catch (const std::system_error& error) {
        // The descriptor is closed here because the normal close below is skipped when read_all
        // throws.
        close(fd);
        return error.code().value();
    }
    close(fd);
    return 0;
}

}  // namespace

std::string read_text(const std::string& path) {
    std::string out;
    if (int error = read_into(path, out); error != 0) {
        throw std::system_error(error, std::generic_category(), path);
    }
    return out;
}

std::optional<std::string> read_text_if(const std::string& path) {
    std::string out;
    if (read_into(path, out) != 0) return std::nullopt;
    return out;
}

std::vector<std::string> sorted_entries(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return names;
    while (dirent* entry = readdir(d)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(std::move(name));
    }
    closedir(d);
    // readdir promises no order, so sorting makes the results repeatable.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace tolvane::platform
