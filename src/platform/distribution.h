#pragma once
// Identifies the Linux distribution: its display name and its most precise
// version, from os-release, `lsb_release -a` and the distribution release
// file in /etc.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::platform {

using KeyValues = std::map<std::string, std::string>;

// os-release read with shell quoting ('...', "..." with \ escapes, bare \)
// and # comments; keys in lower case.  Never throws: an unclosed quote runs
// to the end of the text.
KeyValues parse_os_release(std::string_view text);

// `lsb_release -a` output: "Distributor ID:\tDebian" gives
// {"distributor_id", "Debian"}.
KeyValues parse_lsb_release(std::string_view text);

// One release-file line read from its end: name, optional "release",
// version, optional "LTS", optional "(codename)".  A line of another shape is
// all name.
struct ReleaseLine {
    std::string name;
    std::string version;
    std::string codename;
};
ReleaseLine parse_release_line(std::string_view line);

// True for the names the release-file scan looks at ("centos-release"),
// false for the excluded ones ("os-release", "debian_version", ...).
bool is_release_file_name(std::string_view name);

struct DistributionData {
    KeyValues os_release;
    KeyValues lsb_release;
    ReleaseLine release_file;
    std::string release_file_id;  // "centos" for /etc/centos-release
    std::string debian_version;   // first line of /etc/debian_version, right-trimmed
};

// Reads the files below `root`; `lsb_release_output` gives the program's
// output or nullopt when it is missing or fails.
DistributionData read_distribution_data(
    const std::string& root, const std::function<std::optional<std::string>()>& lsb_release_output);

struct Distribution {
    std::string name;     // "Ubuntu 22.04.3 LTS"; empty when nothing is known
    std::string version;  // "22.04.3"
};

Distribution describe_distribution(const DistributionData& data);

// The host's distribution, read on the first call and kept for the life of
// the process.
const Distribution& host_distribution();

}  // namespace tolvane::platform
