/*
 * Answers a relative file name with the whole file as a response. serve_static first has the name
 * judged by its text alone, then reads a regular file below the root and picks the content type
 * from the ending. A refused name and an unreadable file give the same 404 page.
 */
#include "app/static_files.h"

#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace tolvane::app {
namespace {

bool safe_relative(const std::string& relative) {
    if (relative.empty() || relative.front() == '/' || relative.find('\0') != std::string::npos) return false;
    if (relative.find('\\') != std::string::npos) return false;
    std::size_t start = 0;
    // Parts are compared whole, so "css/../x" is refused while "a..b" passes. The <= also visits
    // the empty part after a trailing slash.
    while (start <= relative.size()) {
        std::size_t end = relative.find('/', start);
        if (end == std::string::npos) end = relative.size();
        std::string part = relative.substr(start, end - start);
        if (part == "..") return false;
        start = end + 1;
    }
    return true;
}

std::string content_type_for(const std::string& name) {
    // Case counts: "LOGO.PNG" falls through to application/octet-stream.
    auto ends = [&](const char* ext) {
        std::string e(ext);
        return name.size() >= e.size() && name.compare(name.size() - e.size(), e.size(), e) == 0;
    };
    if (ends(".html") || ends(".htm")) return "text/html; charset=utf-8";
    if (ends(".css")) return "text/css; charset=utf-8";
    if (ends(".js")) return "text/javascript; charset=utf-8";
    if (ends(".json")) return "application/json";
    if (ends(".txt")) return "text/plain; charset=utf-8";
    if (ends(".png")) return "image/png";
    if (ends(".ico")) return "image/vnd.microsoft.icon";
    return "application/octet-stream";
}

}  // namespace

Response serve_static(const std::string& root, const std::string& relative) {
    if (root.empty() || !safe_relative(relative)) return framework_page(404);
    std::string path = root + "/" + relative;
    struct stat info {};
    // The regular-file test turns a folder name into a 404.
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return framework_page(404);
    std::ifstream file(path, std::ios::binary);
    if (!file) return framework_page(404);
    std::ostringstream contents;
    // An empty file inserts nothing and sets failbit on contents, but str() still gives the empty
    // body.
    contents << file.rdbuf();
    Response response;
    response.content_type = content_type_for(relative);
    response.body = contents.str();
    return response;
}

}  // namespace tolvane::app
