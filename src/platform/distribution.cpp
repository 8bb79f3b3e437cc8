/*
 * Collects what a system says about its distribution and reduces it to one display name and one
 * version. Reading and deciding are kept apart: read_distribution_data fills a DistributionData
 * from files and program output, and describe_distribution works on that value alone, without
 * touching the file system. The parsers do not report errors; what they cannot find stays empty or
 * missing, and describe_distribution then falls back to the next source. host_distribution joins
 * the two steps once per process.
 */
#include "platform/distribution.h"

#include "platform/reading.h"
#include "platform/root_path.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

namespace tolvane::platform {
namespace {

bool is_word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_version_char(char c) {
    return (c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-' || (c >= 'a' && c <= 'z');
}

bool is_regular_file(const std::string& path) {
    // stat follows symbolic links, so a link to a regular file counts, while a dangling link or a
    // directory does not.
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string value_of(const KeyValues& values, const std::string& key) {
    auto it = values.find(key);
    return it == values.end() ? std::string() : it->second;
}

std::size_t dots(std::string_view text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '.')); }

// Splits a line ending in version [LTS] [(codename)] once `rest` is what
// precedes the optional codename; false when no version ends there.
bool split_version(std::string_view rest, bool with_lts, ReleaseLine& out) {
    rest = trim_right(rest);
    if (with_lts) {
        // "Ubuntu 22.04.3 LTS" loses its last three characters and the blank before them, leaving
        // "Ubuntu 22.04.3" for the version scan below.
        if (!ends_with(rest, "LTS")) return false;
        rest.remove_suffix(3);
        rest = trim_right(rest);
    }
    // A version has to end in a digit, so text such as "bookworm/sid" is not taken for one.
    if (rest.empty() || rest.back() < '0' || rest.back() > '9') return false;
    std::size_t start = rest.size();
    while (start > 0 && is_version_char(rest[start - 1])) --start;
    out.version = std::string(rest.substr(start));
    rest = trim_right(rest.substr(0, start));
    // "CentOS Linux release 7.9.2009" leaves "CentOS Linux release" here, and the name becomes
    // "CentOS Linux". A line holding just a version gives an empty name, which
    // read_distribution_data treats as unusable.
    if (ends_with(rest, "release")) {
        rest.remove_suffix(7);
        rest = trim_right(rest);
    }
    out.name = std::string(rest);
    return true;
}

std::vector<std::string> release_file_names(const std::string& etc) {
    std::vector<std::string> names;
    DIR* dir = opendir(etc.c_str());
    // A directory that cannot be opened counts as one without release files.
    if (dir == nullptr) return names;
    while (const dirent* entry = readdir(dir)) {
        if (is_release_file_name(entry->d_name)) names.emplace_back(entry->d_name);
    }
    closedir(dir);
    // readdir has no defined order; sorting makes the choice of release file the same on every
    // run.
    std::sort(names.begin(), names.end());
    return names;
}

std::string first_line(std::string_view text) { return std::string(text.substr(0, text.find('\n'))); }

}  // namespace

KeyValues parse_os_release(std::string_view text) {
    KeyValues values;
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        if (is_blank(text[i])) {
            ++i;
            continue;
        }
        // "#" starts a comment only where a new word would begin; in a=b#c it is part of the
        // value.
        if (text[i] == '#') {
            while (i < n && text[i] != '\n') ++i;
            continue;
        }
        // One shell word, built with its quotes removed. Quotes may open in mid-word, so NAME="Foo
        // Linux" becomes the single token NAME=Foo Linux, blank included.
        std::string token;
        while (i < n && !is_blank(text[i])) {
            char c = text[i++];
            if (c == '\'') {
                while (i < n && text[i] != '\'') token += text[i++];
                if (i < n) ++i;
            } else if (c == '"') {
                while (i < n && text[i] != '"') {
                    // Within double quotes a backslash escapes only the listed characters and
                    // otherwise stays in the value. An escaped newline vanishes together with its
                    // backslash.
                    if (text[i] == '\\' && i + 1 < n &&
                        std::string_view("$`\"\\\n").find(text[i + 1]) != std::string_view::npos) {
                        if (text[i + 1] != '\n') token += text[i + 1];
                        i += 2;
                    } else {
                        token += text[i++];
                    }
                }
                if (i < n) ++i;
            } else if (c == '\\') {
                if (i < n) {
                    if (text[i] != '\n') token += text[i];
                    ++i;
                }
            } else {
                token += c;
            }
        }
        // The first "=" splits the word, so A=b=c gives the value b=c. Words without "=" are
        // ignored, and a repeated key keeps its last value.
        std::size_t eq = token.find('=');
        if (eq != std::string::npos) values[lower(token.substr(0, eq))] = token.substr(eq + 1);
    }
    return values;
}

KeyValues parse_lsb_release(std::string_view text) {
    KeyValues values;
    for (std::string_view line : split_lines(text)) {
        // Only the first colon separates, so a value may contain colons itself.
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string key = lower(line.substr(0, colon));
        std::replace(key.begin(), key.end(), ' ', '_');
        values[key] = std::string(trim(line.substr(colon + 1)));
    }
    return values;
}

ReleaseLine parse_release_line(std::string_view line) {
    const std::string_view text = trim(line);
    // Codename candidates, widest first: the text between a "(" and the
    // final ")", holding no other ")".
    std::vector<std::pair<std::string_view, std::string_view>> splits;  // (before, codename)
    if (ends_with(text, ")")) {
        std::string_view inner = text.substr(0, text.size() - 1);
        // An earlier ")" bounds the search. In "Foo 1 (a) (b)" only "b" is a candidate; the text
        // before it does not end in a version, so the whole line ends up as the name.
        std::size_t limit = inner.rfind(')');
        std::size_t from = limit == std::string_view::npos ? 0 : limit + 1;
        for (std::size_t p = from; p < inner.size(); ++p) {
            if (inner[p] == '(' && p + 1 < inner.size()) splits.emplace_back(inner.substr(0, p), inner.substr(p + 1));
        }
    }
    // The last candidate is the whole line without a codename, for lines such as "Ubuntu 22.04.3
    // LTS".
    splits.emplace_back(text, std::string_view());
    for (const auto& [before, codename] : splits) {
        // At most one of the two forms can match, since one needs the text to end in "LTS" and the
        // other in a digit.
        for (bool with_lts : {true, false}) {
            ReleaseLine out;
            if (split_version(before, with_lts, out)) {
                out.codename = std::string(codename);
                return out;
            }
        }
    }
    return ReleaseLine{std::string(text), {}, {}};
}

bool is_release_file_name(std::string_view name) {
    static constexpr std::string_view excluded[] = {"debian_version", "lsb-release",    "oem-release",
                                                    "os-release",     "system-release", "plesk-release",
                                                    "iredmail-release"};
    for (std::string_view e : excluded) {
        if (name == e) return false;
    }
    std::string_view stem;
    if (ends_with(name, "release")) {
        stem = name.substr(0, name.size() - 7);
    } else if (ends_with(name, "version")) {
        stem = name.substr(0, name.size() - 7);
    } else {
        return false;
    }
    // The stem still carries its separator here, so it needs at least two characters: "centos-"
    // passes, while a bare "release" has an empty stem and fails.
    if (stem.size() < 2 || (stem.back() != '-' && stem.back() != '_')) return false;
    stem.remove_suffix(1);
    // A further "-" or "." in the stem disqualifies the name, so "foo-bar-release" is not scanned.
    return std::all_of(stem.begin(), stem.end(), is_word_char);
}

DistributionData read_distribution_data(
    const std::string& root, const std::function<std::optional<std::string>()>& lsb_release_output) {
    DistributionData data;

    std::string os_release = under_root(root, "/etc/os-release");
    // The copy below /usr/lib is used only if it exists and /etc has no regular file; the two are
    // not merged.
    if (!is_regular_file(os_release) && is_regular_file(under_root(root, "/usr/lib/os-release"))) {
        os_release = under_root(root, "/usr/lib/os-release");
    }
    if (auto text = read_text_if(os_release)) data.os_release = parse_os_release(*text);

    if (auto text = lsb_release_output()) data.lsb_release = parse_lsb_release(*text);

    const std::string etc = under_root(root, "/etc");
    for (const std::string& name : release_file_names(etc)) {
        auto text = read_text_if(etc + "/" + name);
        if (!text) continue;
        ReleaseLine line = parse_release_line(first_line(*text));
        // A file with a blank first line or no name on it is passed over, and the scan goes on
        // with the next one in sorted order.
        if (line.name.empty()) continue;
        data.release_file = std::move(line);
        // Eight characters are the separator plus "release" or "version", both seven long:
        // "centos-release" gives "centos".
        data.release_file_id = lower(name.substr(0, name.size() - 8));
        break;
    }

    if (auto text = read_text_if(etc + "/debian_version")) {
        data.debian_version = std::string(trim_right(first_line(*text)));
    }
    return data;
}

Distribution describe_distribution(const DistributionData& data) {
    const std::string pretty_name = value_of(data.os_release, "pretty_name");
    const std::string description = value_of(data.lsb_release, "description");

    std::string id = lower(value_of(data.os_release, "id"));
    // The id only decides whether debian_version is considered below. os-release comes first, then
    // lsb_release, then the release file's name.
    if (id.empty()) {
        id = lower(value_of(data.lsb_release, "distributor_id"));
        std::replace(id.begin(), id.end(), ' ', '_');
    }
    if (id.empty()) id = data.release_file_id;
    bool debian_like = id == "debian";
    // Kept in a local: the words are views into it.
    const std::string id_like = value_of(data.os_release, "id_like");
    for (std::string_view word : split_words(id_like)) {
        if (lower(word) == "debian") debian_like = true;
    }

    std::vector<std::string> candidates = {
        value_of(data.os_release, "version_id"),
        value_of(data.lsb_release, "release"),
        data.release_file.version,
        parse_release_line(pretty_name).version,
        parse_release_line(description).version,
    };
    // Derivatives may carry this file with a version that is not their own, so it comes last and
    // needs more dots than the earlier candidates to win.
    if (debian_like) candidates.push_back(data.debian_version);

    Distribution out;
    for (const std::string& candidate : candidates) {
        // More dots count as more precise, and a tie keeps the earlier source. With version_id
        // "22.04" and the pretty name "Ubuntu 22.04.3 LTS", the result is "22.04.3".
        if (out.version.empty() || dots(candidate) > dots(out.version)) out.version = candidate;
    }

    if (!pretty_name.empty()) {
        out.name = pretty_name;
    } else if (!description.empty()) {
        out.name = description;
    } else if (!data.release_file.name.empty()) {
        out.name = data.release_file.name;
        // The composed name takes the first known version, not the most precise one. With
        // version_id "7" and a release file saying 7.9.2009 (Core), the name is "CentOS Linux 7
        // (Core)" while the version is "7.9.2009".
        auto known = std::find_if(candidates.begin(), candidates.end(), [](const std::string& c) { return !c.empty(); });
        if (known != candidates.end()) out.name += " " + *known;

        std::string codename = value_of(data.os_release, "version_codename");
        // A version value such as "12 (bookworm)" parses like a release line and yields the
        // codename "bookworm".
        if (codename.empty()) codename = parse_release_line(value_of(data.os_release, "version")).codename;
        if (codename.empty()) codename = value_of(data.lsb_release, "codename");
        if (codename.empty()) codename = data.release_file.codename;
        if (!codename.empty()) out.name += " (" + codename + ")";
    }
    return out;
}

const Distribution& host_distribution() {
    // Initialisation of a local static runs once even when several threads arrive together, so
    // lsb_release is not started twice for them.
    static const Distribution distribution = describe_distribution(
        read_distribution_data("/", [] { return program_output({"lsb_release", "-a"}); }));
    return distribution;
}

}  // namespace tolvane::platform
