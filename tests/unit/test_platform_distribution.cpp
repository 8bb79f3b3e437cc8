/*
 * Checks how a Linux distribution's display name and version are worked out. Parsers turn
 * os-release text, lsb_release output and one-line release files into fields, a reader gathers
 * these from a file tree, and a describer picks the name and the most detailed version. The table
 * tests give the describer hand-built data, while the tree tests run reader and describer together
 * on planted files. The last test uses the real host, whose description is kept for the life of
 * the process.
 */
#include "platform/distribution.h"

#include "counted_program.h"
#include "fixture_tree.h"

#include <gtest/gtest.h>

using namespace tolvane::platform;
using tolvane::testing::CountedProgram;
using tolvane::testing::FixtureTree;

namespace {

TEST(OsRelease, ShellQuotingEscapesAndComments) {
    const char* text =
        "# a comment line\n"
        "NAME=\"Ubuntu\"\n"
        "  # an indented comment\n"
        "VERSION_ID='22.04'\n"
        "PRETTY_NAME=\"Ubuntu 22.04.3 LTS\"\n"
        "ESCAPED=\"say \\\"hi\\\" \\$HOME \\\\ back\\slash\"\n"
        "BARE=a\\ b\n"
        "HOME_URL=https://example.org/#top\n"
        "JOINED=\"one\\\ntwo\"\n"
        "MIXED=ab'c d'\"e\"\n"
        "export NOT_A_PAIR\n"
        "Id=ubuntu\n";
    KeyValues v = parse_os_release(text);
    EXPECT_EQ(v["name"], "Ubuntu");
    EXPECT_EQ(v["version_id"], "22.04");
    EXPECT_EQ(v["pretty_name"], "Ubuntu 22.04.3 LTS");
    // Inside double quotes a backslash is dropped before a quote, a dollar sign or another
    // backslash, and kept before other characters, as in back\slash.
    EXPECT_EQ(v["escaped"], "say \"hi\" $HOME \\ back\\slash");
    EXPECT_EQ(v["bare"], "a b");
    // A # within a word belongs to the value; it starts a comment only in the two lines that begin
    // with it.
    EXPECT_EQ(v["home_url"], "https://example.org/#top");
    // A backslash at the end of a line vanishes together with the line feed, even inside quotes.
    EXPECT_EQ(v["joined"], "onetwo");
    // Pieces that touch form one value: ab, 'c d' and "e" give "abc de".
    EXPECT_EQ(v["mixed"], "abc de");
    EXPECT_EQ(v["id"], "ubuntu");
    // A word without an equals sign yields no entry.
    EXPECT_EQ(v.count("export"), 0U);
}

TEST(OsRelease, BrokenQuotingDoesNotThrow) {
    KeyValues v = parse_os_release("NAME=\"Unclosed\nID=x\nTAIL=\\");
    // The unclosed quote takes in everything up to the end, so ID and TAIL become part of the
    // value, and the final backslash is kept.
    EXPECT_EQ(v["name"], "Unclosed\nID=x\nTAIL=\\");
    EXPECT_TRUE(parse_os_release("").empty());
    EXPECT_TRUE(parse_os_release("'").empty());
}

TEST(LsbRelease, KeysLowerCasedWithUnderscores) {
    KeyValues v = parse_lsb_release(
        "Distributor ID:\tUbuntu\nDescription:\tUbuntu 22.04.3 LTS\nRelease:\t22.04\nCodename:\tjammy\nnoise\n");
    EXPECT_EQ(v["distributor_id"], "Ubuntu");
    EXPECT_EQ(v["description"], "Ubuntu 22.04.3 LTS");
    EXPECT_EQ(v["release"], "22.04");
    EXPECT_EQ(v["codename"], "jammy");
    // Four lines have a colon; "noise" has none and adds no entry.
    EXPECT_EQ(v.size(), 4U);
}

struct LineCase {
    const char* line;
    ReleaseLine expected;
};

class ReleaseLineTable : public ::testing::TestWithParam<LineCase> {};

// From the end of "CentOS Linux release 7.9.2009 (Core)" come first the codename in parentheses,
// then the version, then the word "release", which is dropped; what is left is the name. Without a
// version the whole line is the name, parentheses included, as in "Weird (no version)".
TEST_P(ReleaseLineTable, ReadFromTheEnd) {
    ReleaseLine got = parse_release_line(GetParam().line);
    EXPECT_EQ(got.name, GetParam().expected.name) << GetParam().line;
    EXPECT_EQ(got.version, GetParam().expected.version) << GetParam().line;
    EXPECT_EQ(got.codename, GetParam().expected.codename) << GetParam().line;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReleaseLineTable,
    ::testing::Values(LineCase{"CentOS Linux release 7.9.2009 (Core)", {"CentOS Linux", "7.9.2009", "Core"}},
                      LineCase{"  CentOS release 6.10 (Final)\n", {"CentOS", "6.10", "Final"}},
                      LineCase{"Ubuntu 22.04.3 LTS", {"Ubuntu", "22.04.3", ""}},
                      LineCase{"Ubuntu 20.04 LTS (Focal Fossa)", {"Ubuntu", "20.04", "Focal Fossa"}},
                      LineCase{"Fedora release 38 (Thirty Eight)", {"Fedora", "38", "Thirty Eight"}},
                      LineCase{"Debian GNU/Linux 12 (bookworm)", {"Debian GNU/Linux", "12", "bookworm"}},
                      LineCase{"Gentoo Base System release 2.14", {"Gentoo Base System", "2.14", ""}},
                      LineCase{"openSUSE 15.5-rc1", {"openSUSE", "15.5-rc1", ""}},
                      LineCase{"Arch Linux", {"Arch Linux", "", ""}},
                      LineCase{"Weird (no version)", {"Weird (no version)", "", ""}},
                      LineCase{"7.9", {"", "7.9", ""}}, LineCase{"", {"", "", ""}}));

// A name needs word characters, then a hyphen or underscore, then exactly "release" or "version".
TEST(ReleaseFileNames, WordThenReleaseOrVersion) {
    for (const char* name : {"centos-release", "redhat-release", "SuSE-release", "gentoo_release", "arch-version",
                             "my_distro-release"}) {
        EXPECT_TRUE(is_release_file_name(name)) << name;
    }
    // debian_version, os-release and several others have the right shape but are refused by name.
    // The rest fail on shape: no leading word, a suffix, a dot, a plural or no separator.
    for (const char* name : {"debian_version", "lsb-release", "oem-release", "os-release", "system-release",
                             "plesk-release", "iredmail-release", "release", "-release", "centos-release.rpmnew",
                             "my.distro-release", "centos-releases", "centosrelease"}) {
        EXPECT_FALSE(is_release_file_name(name)) << name;
    }
}

struct DistroCase {
    const char* name;
    DistributionData data;
    const char* display;
    const char* version;
};

class DistroTable : public ::testing::TestWithParam<DistroCase> {};

TEST_P(DistroTable, DisplayNameAndBestVersion) {
    Distribution d = describe_distribution(GetParam().data);
    EXPECT_EQ(d.name, GetParam().display);
    EXPECT_EQ(d.version, GetParam().version);
}

// version_id and the lsb release say only 22.04, so the expected 22.04.3 has to come out of the
// pretty name or the description. The Debian version holds no number and changes nothing.
DistributionData ubuntu() {
    DistributionData d;
    d.os_release = {{"id", "ubuntu"},
                    {"id_like", "debian"},
                    {"version_id", "22.04"},
                    {"pretty_name", "Ubuntu 22.04.3 LTS"},
                    {"version_codename", "jammy"}};
    d.lsb_release = {{"release", "22.04"}, {"description", "Ubuntu 22.04.3 LTS"}, {"codename", "jammy"}};
    d.debian_version = "bookworm/sid";
    return d;
}

// os-release knows just "7"; the fuller 7.9.2009 is found only in the release file.
DistributionData centos7() {
    DistributionData d;
    d.os_release = {{"id", "centos"},
                    {"id_like", "rhel fedora"},
                    {"version_id", "7"},
                    {"version", "7 (Core)"},
                    {"pretty_name", "CentOS Linux 7 (Core)"}};
    d.release_file = {"CentOS Linux", "7.9.2009", "Core"};
    d.release_file_id = "centos";
    return d;
}

// The id decides whether debian_version counts: with "debian" the version is 12.5, with "other" it
// stays at 12.
DistributionData debian(const char* id) {
    DistributionData d;
    d.os_release = {{"id", id}, {"version_id", "12"}, {"pretty_name", "Debian GNU/Linux 12 (bookworm)"}};
    d.debian_version = "12.5";
    return d;
}

DistributionData release_file_only(const char* id) {
    DistributionData d;
    d.release_file = {"CentOS", "6.10", "Final"};
    d.release_file_id = id;
    return d;
}

// The name is put together from the release file's "CentOS" and os-release's "6 (Core)", giving
// "CentOS 6 (Core)", while the version is still the more detailed 6.10.
DistributionData os_release_without_pretty_name() {
    DistributionData d = release_file_only("centos");
    d.os_release = {{"version_id", "6"}, {"version", "6 (Core)"}};
    return d;
}

// The description's 3.1.4 is more detailed than the release field's 3.1, so it becomes the
// version.
DistributionData lsb_only() {
    DistributionData d;
    d.lsb_release = {{"distributor_id", "Foo"}, {"description", "Foo Linux 3.1.4"}, {"release", "3.1"}};
    return d;
}

INSTANTIATE_TEST_SUITE_P(
    Table, DistroTable,
    ::testing::Values(DistroCase{"ubuntu", ubuntu(), "Ubuntu 22.04.3 LTS", "22.04.3"},
                      DistroCase{"centos7", centos7(), "CentOS Linux 7 (Core)", "7.9.2009"},
                      DistroCase{"debian", debian("debian"), "Debian GNU/Linux 12 (bookworm)", "12.5"},
                      DistroCase{"not_debian_like", debian("other"), "Debian GNU/Linux 12 (bookworm)", "12"},
                      DistroCase{"release_file_only", release_file_only("centos"), "CentOS 6.10 (Final)", "6.10"},
                      DistroCase{"codename_from_os_release_version", os_release_without_pretty_name(),
                                 "CentOS 6 (Core)", "6.10"},
                      DistroCase{"lsb_only", lsb_only(), "Foo Linux 3.1.4", "3.1.4"},
                      DistroCase{"nothing", DistributionData{}, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DistributionFiles, UsrLibOsReleaseAndFirstNamedReleaseFile) {
    FixtureTree tree;
    tree.write("usr/lib/os-release", "ID=centos\nVERSION_ID=\"7\"\nPRETTY_NAME=\"CentOS Linux 7 (Core)\"\n");
    // Makes etc/os-release a directory, which cannot be read as a file, so the reader has to turn
    // to usr/lib.
    tree.write("etc/os-release/not-a-file", "");
    // One of the refused names; its 9.9.9999 would show up in the result if it were read.
    tree.write("etc/system-release", "CentOS Linux release 9.9.9999 (Core)\n");
    tree.write("etc/almalinux-release", "8.9\n");  // no name: passed over
    // Only the first line counts; the longer number in the second would otherwise look like the
    // most detailed version.
    tree.write("etc/centos-release", "CentOS Linux release 7.9.2009 (Core)\nsecond line 1.2.3.4.5\n");
    tree.write("etc/redhat-release", "Red Hat Enterprise Linux release 7.9.1.1 (Maipo)\n");
    // Must not count, as neither the id nor an id_like entry says Debian here.
    tree.write("etc/debian_version", "99.9.9.9\n");

    DistributionData data = read_distribution_data(tree.root(), [] { return std::nullopt; });
    EXPECT_EQ(data.os_release["pretty_name"], "CentOS Linux 7 (Core)");
    EXPECT_EQ(data.release_file.name, "CentOS Linux");
    EXPECT_EQ(data.release_file_id, "centos");
    Distribution d = describe_distribution(data);
    EXPECT_EQ(d.name, "CentOS Linux 7 (Core)");
    EXPECT_EQ(d.version, "7.9.2009");
}

TEST(DistributionFiles, EtcOsReleaseWinsAndLsbOutputIsUsed) {
    FixtureTree tree;
    tree.write("etc/os-release", "ID=ubuntu\nID_LIKE=debian\nVERSION_ID=\"22.04\"\n");
    // The two os-release files are not merged: once the one in etc is read, this name must not
    // appear, even though that file has no pretty name.
    tree.write("usr/lib/os-release", "PRETTY_NAME=\"Wrong\"\n");
    tree.write("etc/debian_version", "bookworm/sid  \n");
    DistributionData data = read_distribution_data(tree.root(), [] {
        return std::optional<std::string>("Distributor ID:\tUbuntu\nDescription:\tUbuntu 22.04.3 LTS\nRelease:\t22.04\n");
    });
    // Trailing blanks are trimmed.
    EXPECT_EQ(data.debian_version, "bookworm/sid");
    Distribution d = describe_distribution(data);
    // With no pretty name in os-release, the lsb description provides the name, and its 22.04.3
    // the version.
    EXPECT_EQ(d.name, "Ubuntu 22.04.3 LTS");
    EXPECT_EQ(d.version, "22.04.3");
}

TEST(DistributionFiles, EmptyTreeGivesEmptyTexts) {
    FixtureTree tree;
    Distribution d = describe_distribution(read_distribution_data(tree.root(), [] { return std::nullopt; }));
    EXPECT_EQ(d.name, "");
    EXPECT_EQ(d.version, "");
}

// Every reading runs lsb_release, so a counted stand-in shows whether a later
// call reads the host again.  The first call runs it at most once: none when
// an earlier test in this process has already read the host.
TEST(DistributionFiles, LiveHostIsReadOnceAndKept) {
    CountedProgram lsb_release("lsb_release", "Description:\tCounted Linux 1.2.3\n");
    const Distribution& first = host_distribution();
    const int runs = lsb_release.runs();
    EXPECT_LE(runs, 1);
    // A copy, because `first` refers to the kept object itself; comparing that object with itself
    // could not reveal a change made in place.
    const Distribution kept = first;
    for (int i = 0; i < 3; ++i) {
        const Distribution& again = host_distribution();
        // The same address means that the kept object is handed out again, not an equal new one.
        EXPECT_EQ(&again, &first);
        EXPECT_EQ(again.name, kept.name);
        EXPECT_EQ(again.version, kept.version);
    }
    EXPECT_EQ(lsb_release.runs(), runs);
}

}  // namespace
