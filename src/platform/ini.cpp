#include "platform/ini.h"

#include "platform/utf8.h"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <random>
#include <set>
#include <system_error>
#include <utility>

namespace tolvane::platform {
namespace {

constexpr std::string_view k_default_section = "DEFAULT";
// Deep enough for any sane chain of references, shallow enough to stop a
// reference cycle quickly.
constexpr int k_max_interpolation_depth = 10;

// ---- characters ------------------------------------------------------------

// White space as Unicode text handling knows it: what blanks around names and
// values and the indentation of a line are made of.
bool is_space(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
        case 0x1C: case 0x1D: case 0x1E: case 0x1F: case 0x20:
        case 0x85: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::u32string_view strip(std::u32string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

void rstrip_utf8(std::string& value) {
    std::u32string decoded;
    decode_utf8(value, decoded);  // built from valid text
    std::u32string_view view = decoded;
    const std::size_t before = view.size();
    while (!view.empty() && is_space(view.back())) view.remove_suffix(1);
    if (view.size() != before) value = to_utf8(view);
}

// Option names are compared in lower case, the Unicode simple mapping where
// the C library has it, ASCII otherwise.
char32_t to_lower(char32_t c) {
    static const locale_t utf8_locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
    if (utf8_locale == locale_t{} || c > static_cast<char32_t>(WINT_MAX)) return c;
    return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8_locale));
}

std::string lower_name(std::u32string_view name) {
    std::string out;
    for (char32_t c : name) append_utf8(out, to_lower(c));
    return out;
}

std::string lower_name(std::string_view utf8_name) {
    std::u32string decoded;
    if (!decode_utf8(utf8_name, decoded)) throw IniError("option name is not valid UTF-8");
    return lower_name(std::u32string_view(decoded));
}

// ---- interpolation ---------------------------------------------------------

using Options = std::vector<std::pair<std::string, std::string>>;

const std::string* find_option(const Options& options, std::string_view name) {
    for (const auto& [key, value] : options) {
        if (key == name) return &value;
    }
    return nullptr;
}

struct Scope {
    const Options* section;  // null for DEFAULT itself
    const Options& defaults;

    const std::string* lookup(std::string_view name) const {
        if (section != nullptr) {
            if (const std::string* v = find_option(*section, name)) return v;
        }
        return find_option(defaults, name);
    }
};

// Expands "%%" and "%(name)s" into out; nested references expand in the same
// scope, one level deeper each time.
void interpolate(const Scope& scope, std::string_view option, std::string_view rest,
                 std::string& out, int depth) {
    if (depth > k_max_interpolation_depth) {
        throw IniError("recursion limit exceeded in value substitution: option '" +
                       std::string(option) + "'");
    }
    while (!rest.empty()) {
        const std::size_t p = rest.find('%');
        if (p == std::string_view::npos) {
            out += rest;
            return;
        }
        out += rest.substr(0, p);
        rest.remove_prefix(p);
        const char next = rest.size() > 1 ? rest[1] : '\0';
        if (next == '%') {
            out += '%';
            rest.remove_prefix(2);
        } else if (next == '(') {
            const std::size_t close = rest.find(')', 2);
            if (close == std::string_view::npos || close == 2 || close + 1 >= rest.size() ||
                rest[close + 1] != 's') {
                throw IniError("bad interpolation variable reference in option '" +
                               std::string(option) + "'");
            }
            const std::string name = lower_name(rest.substr(2, close - 2));
            rest.remove_prefix(close + 2);
            const std::string* value = scope.lookup(name);
            if (value == nullptr) {
                throw IniError("bad value substitution: option '" + std::string(option) +
                               "' refers to missing option '" + name + "'");
            }
            if (value->find('%') != std::string::npos) {
                interpolate(scope, option, *value, out, depth + 1);
            } else {
                out += *value;
            }
        } else {
            throw IniError("'%' must be followed by '%' or '(' in option '" + std::string(option) +
                           "'");
        }
    }
}

// The check made before a value is stored: once every "%%" and every
// "%(name)s" is taken out, no "%" may be left.
void check_set_syntax(std::string_view value) {
    std::string tmp;
    tmp.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '%' && i + 1 < value.size() && value[i + 1] == '%') {
            ++i;
        } else {
            tmp.push_back(value[i]);
        }
    }
    for (std::size_t i = 0; i < tmp.size(); ++i) {
        if (tmp[i] != '%') continue;
        if (i + 1 < tmp.size() && tmp[i + 1] == '(') {
            const std::size_t close = tmp.find(')', i + 2);
            if (close != std::string::npos && close > i + 2 && close + 1 < tmp.size() &&
                tmp[close + 1] == 's') {
                i = close + 1;
                continue;
            }
        }
        throw IniError("invalid interpolation syntax at position " + std::to_string(i));
    }
}

// ---- parsing ---------------------------------------------------------------

// Lines as a text file reader gives them: LF, CR LF and a lone CR all end a
// line.
std::vector<std::u32string_view> split_lines(std::u32string_view text) {
    std::vector<std::u32string_view> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == U'\n' || text[i] == U'\r') {
            lines.push_back(text.substr(start, i - start));
            if (text[i] == U'\r' && i + 1 < text.size() && text[i + 1] == U'\n') ++i;
            start = i + 1;
        }
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

std::size_t indent_of(std::u32string_view line) {
    std::size_t n = 0;
    while (n < line.size() && is_space(line[n])) ++n;
    return n;
}

IniError line_error(std::size_t lineno, std::string_view what) {
    return IniError("config line " + std::to_string(lineno) + ": " + std::string(what));
}

}  // namespace

IniConfig IniConfig::parse(std::string_view text) {
    std::u32string decoded;
    if (!decode_utf8(text, decoded)) throw IniError("configuration is not valid UTF-8 text");

    IniConfig config;
    // Where the current section and option live: section -1 is DEFAULT,
    // option -1 means none (just after a header).
    bool in_section = false;
    long section = -1;
    long option = -1;
    std::size_t indent_level = 0;
    std::set<std::string> sections_seen;
    std::set<std::pair<std::string, std::string>> options_seen;

    auto current_options = [&]() -> Options& {
        return section < 0 ? config.defaults_ : config.sections_[section].options;
    };
    auto current_name = [&]() -> std::string {
        return section < 0 ? std::string(k_default_section) : config.sections_[section].name;
    };

    const auto lines = split_lines(decoded);
    for (std::size_t n = 0; n < lines.size(); ++n) {
        const std::u32string_view line = lines[n];
        const std::u32string_view value = strip(line);
        if (!value.empty() && (value.front() == U'#' || value.front() == U';')) continue;
        if (value.empty()) {
            // Kept only if a continuation follows; trailing ones are
            // stripped at the end.
            if (in_section && option >= 0) current_options()[option].second += '\n';
            continue;
        }
        const std::size_t indent = indent_of(line);
        if (in_section && option >= 0 && indent > indent_level) {
            std::string& target = current_options()[option].second;
            target += '\n';
            target += to_utf8(value);
            continue;
        }
        indent_level = indent;

        const std::size_t close = value.find(U']');
        if (value.front() == U'[' && close != std::u32string_view::npos && close > 1) {
            const std::string name = to_utf8(value.substr(1, close - 1));
            if (name == k_default_section) {
                section = -1;
            } else {
                if (!sections_seen.insert(name).second) {
                    throw line_error(n + 1, "section '" + name + "' already exists");
                }
                config.sections_.push_back(Section{name, {}});
                section = static_cast<long>(config.sections_.size()) - 1;
            }
            in_section = true;
            option = -1;
            continue;
        }
        if (!in_section) throw line_error(n + 1, "line before the first section header");

        const std::size_t delim = value.find_first_of(U"=:");
        if (delim == std::u32string_view::npos) throw line_error(n + 1, "cannot be parsed");
        const std::u32string_view raw_name = strip(value.substr(0, delim));
        if (raw_name.empty()) throw line_error(n + 1, "option without a name");
        std::string name = lower_name(raw_name);
        if (!options_seen.emplace(current_name(), name).second) {
            throw line_error(n + 1, "option '" + name + "' in section '" + current_name() +
                                        "' already exists");
        }
        Options& options = current_options();
        options.emplace_back(std::move(name), to_utf8(strip(value.substr(delim + 1))));
        option = static_cast<long>(options.size()) - 1;
    }

    for (auto& entry : config.defaults_) rstrip_utf8(entry.second);
    for (auto& s : config.sections_) {
        for (auto& entry : s.options) rstrip_utf8(entry.second);
    }
    return config;
}

const IniConfig::Options* IniConfig::find_section(std::string_view section) const {
    if (section == k_default_section) return &defaults_;
    for (const auto& s : sections_) {
        if (s.name == section) return &s.options;
    }
    return nullptr;
}

IniConfig::Options* IniConfig::find_section(std::string_view section) {
    return const_cast<Options*>(std::as_const(*this).find_section(section));
}

bool IniConfig::has_section(std::string_view section) const {
    return section != k_default_section && find_section(section) != nullptr;
}

bool IniConfig::has_option(std::string_view section, std::string_view option) const {
    const Options* options = find_section(section);
    if (options == nullptr) return false;
    const std::string name = lower_name(option);
    return find_option(*options, name) != nullptr || find_option(defaults_, name) != nullptr;
}

std::string IniConfig::get(std::string_view section, std::string_view option) const {
    const Options* options = find_section(section);
    if (options == nullptr) throw IniError("no section: '" + std::string(section) + "'");
    const Scope scope{options == &defaults_ ? nullptr : options, defaults_};
    const std::string name = lower_name(option);
    const std::string* raw = scope.lookup(name);
    if (raw == nullptr) {
        throw IniError("no option '" + name + "' in section: '" + std::string(section) + "'");
    }
    std::string out;
    interpolate(scope, name, *raw, out, 1);
    return out;
}

void IniConfig::set(std::string_view section, std::string_view option, std::string_view value) {
    if (!is_valid_utf8(value)) throw IniError("value is not valid UTF-8 text");
    check_set_syntax(value);
    Options* options = find_section(section);
    if (options == nullptr) throw IniError("no section: '" + std::string(section) + "'");
    std::string name = lower_name(option);
    for (auto& [key, stored] : *options) {
        if (key == name) {
            stored = std::string(value);
            return;
        }
    }
    options->emplace_back(std::move(name), std::string(value));
}

std::string IniConfig::write() const {
    std::string out;
    auto write_section = [&out](std::string_view name, const Options& options) {
        out += '[';
        out += name;
        out += "]\n";
        for (const auto& [key, value] : options) {
            out += key;
            out += " = ";
            for (std::size_t i = 0; i < value.size(); ++i) {
                if (value[i] == '\r') {
                    if (i + 1 < value.size() && value[i + 1] == '\n') ++i;
                    out += "\n\t";
                } else if (value[i] == '\n') {
                    out += "\n\t";
                } else {
                    out += value[i];
                }
            }
            out += '\n';
        }
        out += '\n';
    };
    if (!defaults_.empty()) write_section(k_default_section, defaults_);
    for (const auto& s : sections_) write_section(s.name, s.options);
    return out;
}

// ---- files -----------------------------------------------------------------

namespace {

[[noreturn]] void throw_errno(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void reset(int fd) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno(errno, "write");
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Gives the unnamed file open as fd a fresh hidden name in dir.
std::string link_unnamed_file(int fd, const std::string& dir, const std::string& base) {
    const std::string source = "/proc/self/fd/" + std::to_string(fd);
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = dir + "/." + base + "." + std::to_string(random());
        if (::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return name;
        if (errno != EEXIST) throw_errno(errno, "name temporary file " + name);
    }
    throw_errno(EEXIST, "name temporary file beside " + dir + "/" + base);
}

// The refusals of a folder the agent may not add files to (owned by another
// user, immutable, on a read-only mount) while the file itself may still be
// writable; any other failure is a real one.
bool folder_refuses_files(int error) { return error == EACCES || error == EPERM || error == EROFS; }

// The file emptied and written where it stands, for a folder that takes no
// temporary file: not proof against a crash halfway, but the only way the new
// contents reach a file that the agent may write and not replace.
void rewrite_in_place(const std::string& target, std::string_view contents) {
    Fd fd(::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) throw_errno(errno, "open " + target + " for writing");
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw_errno(errno, "stat " + target);
    if (!S_ISREG(st.st_mode)) throw_errno(EINVAL, target + " is not a regular file");
    if (::ftruncate(fd.get(), 0) != 0) throw_errno(errno, "truncate " + target);
    write_all(fd.get(), contents);
    if (::fsync(fd.get()) != 0) throw_errno(errno, "fsync " + target);
    if (::close(fd.release()) != 0) throw_errno(errno, "close " + target);
}

// The text of path when it is a regular file (after links) of at most
// k_max_config_bytes; nullopt for anything else.  O_NONBLOCK keeps a FIFO in
// its place from holding the caller until a writer comes.
std::optional<std::string> read_config_text(const std::string& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    if (st.st_size > static_cast<off_t>(k_max_config_bytes)) return std::nullopt;
    std::string text;
    char buffer[65536];
    // One byte past the limit tells a file that grew while it was read.
    while (text.size() <= k_max_config_bytes) {
        const std::size_t want = std::min(sizeof buffer, k_max_config_bytes + 1 - text.size());
        const ssize_t n = ::read(fd.get(), buffer, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno(errno, "read " + path);
        }
        if (n == 0) return text;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return std::nullopt;
}

}  // namespace

IniConfig read_ini_file(const std::string& path) {
    const std::optional<std::string> text = read_config_text(path);
    return text ? IniConfig::parse(*text) : IniConfig{};
}

void write_ini_file(const std::string& path, const IniConfig& config) {
    const std::string text = config.write();
    if (text.size() > k_max_config_bytes) {
        throw IniError("configuration of " + std::to_string(text.size()) + " bytes exceeds the " +
                       std::to_string(k_max_config_bytes) + " that are read back");
    }
    write_file_atomically(path, text);
}

void write_file_atomically(const std::string& path, std::string_view contents) {
    std::string target = path;
    struct stat link_st {};
    if (::lstat(path.c_str(), &link_st) == 0 && S_ISLNK(link_st.st_mode)) {
        if (char* resolved = ::realpath(path.c_str(), nullptr)) {
            target = resolved;
            std::free(resolved);
        }
    }

    const std::size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);

    struct stat old {};
    const bool existed = ::stat(target.c_str(), &old) == 0;

    // An unnamed file gets its name only right before the rename, so an agent
    // killed while writing leaves nothing behind; file systems without
    // O_TMPFILE get a named temporary file from the start.
    std::string temp;
    Fd fd(::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    const bool unnamed = fd.get() >= 0;
    if (!unnamed) {
        temp = dir + "/." + base + ".XXXXXX";
        fd.reset(::mkostemp(temp.data(), O_CLOEXEC));
        if (fd.get() < 0) {
            const int error = errno;
            if (existed && folder_refuses_files(error)) {
                rewrite_in_place(target, contents);
                return;
            }
            throw_errno(error, "create temporary file beside " + target);
        }
    }
    try {
        if (existed) {
            // Best effort: only a privileged agent may hand the file back to
            // another owner.
            if ((old.st_uid != ::geteuid() || old.st_gid != ::getegid()) &&
                ::fchown(fd.get(), old.st_uid, old.st_gid) != 0 && errno != EPERM) {
                throw_errno(errno, "chown " + temp);
            }
        }
        if (::fchmod(fd.get(), existed ? (old.st_mode & 07777) : 0600) != 0) {
            throw_errno(errno, "chmod " + temp);
        }
        write_all(fd.get(), contents);
        if (::fsync(fd.get()) != 0) throw_errno(errno, "fsync " + target + " (new contents)");
        if (unnamed) temp = link_unnamed_file(fd.get(), dir, base);
        if (::close(fd.release()) != 0) throw_errno(errno, "close " + temp);
        if (::rename(temp.c_str(), target.c_str()) != 0) throw_errno(errno, "rename over " + target);
    } catch (...) {
        if (!temp.empty()) ::unlink(temp.c_str());
        throw;
    }
    // The new contents are in place; syncing the directory only makes the
    // rename durable, so a file system that cannot do it is no failure.
    Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir_fd.get() >= 0) ::fsync(dir_fd.get());
}

}  // namespace tolvane::platform
