#pragma once
// The configuration-file dialect of config.ini: sections in brackets,
// "name = value" or "name: value", comments on their own line (# or ;),
// continuation lines, a DEFAULT section shared by all, option names compared in
// lower case, "%%" and "%(name)s" interpolation on read.
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvane::platform {

// Any failure of the dialect: a parse error, a duplicate section or option,
// invalid UTF-8, a bad interpolation, a missing section on set().
struct IniError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class IniConfig {
public:
    // Parses the whole text; throws IniError.
    static IniConfig parse(std::string_view text);

    bool has_section(std::string_view section) const;                           // never true for DEFAULT
    bool has_option(std::string_view section, std::string_view option) const;  // DEFAULT options count
    // The interpolated value; throws IniError when the section or option is
    // missing or the value's "%" syntax is bad.
    std::string get(std::string_view section, std::string_view option) const;
    // Replaces the option's raw value, or adds it as the section's last
    // option.  Throws IniError when the section does not exist or the value
    // holds a "%" that is neither "%%" nor a "%(name)s" reference.
    void set(std::string_view section, std::string_view option, std::string_view value);
    // The whole file in the rewrite form.  Every line break inside a value
    // (LF, CR or CR LF) is written as LF TAB, so the value reads back as a
    // continuation and never as a line of its own.
    std::string write() const;

    struct Section {
        std::string name;
        std::vector<std::pair<std::string, std::string>> options;  // lower-case name, raw value
    };

private:
    using Options = std::vector<std::pair<std::string, std::string>>;
    // DEFAULT gives defaults_; null when there is no such section.
    const Options* find_section(std::string_view section) const;
    Options* find_section(std::string_view section);

    Options defaults_;
    std::vector<Section> sections_;
};

// The largest configuration file the agent reads; the writers below keep to
// it too, so the agent never writes a file it would refuse at its next start.
inline constexpr std::size_t k_max_config_bytes = 1 << 20;

// Reads path as an IniConfig.  A file that is missing or cannot be opened,
// that is not a regular file once links are followed (a directory, a FIFO, a
// device) or that holds more than k_max_config_bytes reads as an empty
// configuration; throws IniError on bad content.
IniConfig read_ini_file(const std::string& path);

// Replaces path with config in the rewrite form, through
// write_file_atomically.  Throws IniError, and leaves path as it was, when
// that form is longer than k_max_config_bytes.
void write_ini_file(const std::string& path, const IniConfig& config);

// Replaces path with contents without ever leaving it half written: a
// temporary file in the same directory, fsync, rename over path, fsync of the
// directory.  The old file's mode is kept (and its owner, where allowed); a
// new file gets 0600.  A symbolic link is followed, so the file it names is
// replaced.  When the directory refuses the temporary file for want of
// permission (or is read-only) but path exists, path is emptied and written
// in place instead, which is not atomic.  Throws std::system_error; on
// failure of the atomic way path is untouched and the temporary file is gone.
void write_file_atomically(const std::string& path, std::string_view contents);

}  // namespace tolvane::platform
