/*
 * Pins down the INI dialect that IniConfig reads and writes, and how configuration files are read
 * from and put on disk. Table-driven suites parse a text and then check a value, a refusal to
 * parse, or a refusal to interpolate; the last two are kept apart because references are resolved
 * by get() and not by parse(). Further tests cover set() and write(), including that written text
 * reads back the same. The file tests work in a fresh directory per test, where counting the
 * entries afterwards shows whether a temporary file was left behind.
 */
#include "platform/ini.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fixture_tree.h"

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <system_error>

namespace fs = std::filesystem;
using tolvane::platform::IniConfig;
using tolvane::platform::IniError;
using tolvane::platform::read_ini_file;
using tolvane::platform::write_file_atomically;

namespace {

// a11 refers to a10, ..., a1 to a0 = end.
const char* const k_eleven_levels =
    "[s]\na0 = end\na1 = %(a0)s\na2 = %(a1)s\na3 = %(a2)s\na4 = %(a3)s\na5 = %(a4)s\na6 = %(a5)s\n"
    "a7 = %(a6)s\na8 = %(a7)s\na9 = %(a8)s\na10 = %(a9)s\na11 = %(a10)s\n";

// The name becomes part of the GoogleTest test name, so it has to be unique within the suite and
// made of letters, digits and underscores only. The same holds for the other case tables.
struct ReadCase {
    const char* name;
    const char* text;
    const char* section;
    const char* option;
    const char* expected;
};

class IniRead : public testing::TestWithParam<ReadCase> {};

TEST_P(IniRead, GivesInterpolatedValue) {
    const ReadCase& c = GetParam();
    const IniConfig config = IniConfig::parse(c.text);
    // Checked first because get() throws for a missing option; this way a parse that lost the
    // option is reported as such.
    ASSERT_TRUE(config.has_option(c.section, c.option));
    EXPECT_EQ(config.get(c.section, c.option), c.expected);
}

// Indentation is measured against the option's own line: in indent_relative_to_option, "two" is
// deeper than "a" and continues it, while "b" is level with it and starts a new option. Each value
// is unescaped once, on its own: in nested_reference c is 5%% and gives "5%", b adds "!", and a
// receives "5%!" without its percent sign being looked at again.
INSTANTIATE_TEST_SUITE_P(
    Dialect, IniRead,
    testing::Values(
        ReadCase{"equals", "[server]\nuuid = abc\n", "server", "uuid", "abc"},
        ReadCase{"colon", "[server]\nport: 10115\n", "server", "port", "10115"},
        ReadCase{"blanks_dropped", "[s]\n  key \t=   v a l  \t\n", "s", "key", "v a l"},
        ReadCase{"first_delimiter_splits", "[s]\na = b:c=d\n", "s", "a", "b:c=d"},
        ReadCase{"colon_before_equals", "[s]\na: b = c\n", "s", "a", "b = c"},
        ReadCase{"empty_value", "[s]\na =\n", "s", "a", ""},
        ReadCase{"no_inline_comment", "[s]\na = 1 # two ; three\n", "s", "a", "1 # two ; three"},
        ReadCase{"comment_lines", "# top\n; top\n[s]\n  # indented\na = 1\n", "s", "a", "1"},
        ReadCase{"continuation", "[s]\na = one\n  two\n\tthree\nb = x\n", "s", "a", "one\ntwo\nthree"},
        ReadCase{"blank_inside_continuation", "[s]\na = one\n\n  two\n", "s", "a", "one\n\ntwo"},
        ReadCase{"trailing_blanks_ignored", "[s]\na = one\n\n\nb = 2\n", "s", "a", "one"},
        ReadCase{"comment_inside_continuation", "[s]\na = one\n  # gone\n  two\n", "s", "a", "one\ntwo"},
        ReadCase{"indent_relative_to_option", "[s]\n  a = one\n    two\n  b = 2\n", "s", "b", "2"},
        ReadCase{"indented_header_continues", "[s]\na = one\n  [t]\n", "s", "a", "one\n[t]"},
        ReadCase{"unicode_blank_indents", "[s]\na = x\n\u3000y\n", "s", "a", "x\ny"},
        ReadCase{"crlf", "[s]\r\na = 1\r\n  2\r\n", "s", "a", "1\n2"},
        ReadCase{"lone_cr", "[s]\ra = 1\rb = 2", "s", "b", "2"},
        ReadCase{"no_final_line_feed", "[s]\na = 1", "s", "a", "1"},
        ReadCase{"upper_option_name", "[s]\nUUID = x\n", "s", "UuId", "x"},
        ReadCase{"non_ascii_upper_option", "[s]\n\xc3\x89T\xc3\x89 = x\n", "s", "\xc3\xa9t\xc3\xa9", "x"},
        ReadCase{"header_trailing_text", "[s] ignored\na = 1\n", "s", "a", "1"},
        ReadCase{"utf8_value", "[s]\na = \xe2\x82\xac \xf0\x9f\x98\x80\n", "s", "a", "\xe2\x82\xac \xf0\x9f\x98\x80"},
        ReadCase{"default_counts", "[DEFAULT]\nd = 1\n[s]\n", "s", "d", "1"},
        ReadCase{"section_overrides_default", "[DEFAULT]\nd = 1\n[s]\nd = 2\n", "s", "d", "2"},
        ReadCase{"default_twice_merges", "[DEFAULT]\na = 1\n[DEFAULT]\nb = 2\n[s]\n", "s", "b", "2"},
        ReadCase{"double_percent", "[s]\na = 100%%\n", "s", "a", "100%"},
        ReadCase{"reference", "[s]\nb = x\na = <%(b)s>\n", "s", "a", "<x>"},
        ReadCase{"reference_name_lowered", "[s]\nb = x\na = %(B)s\n", "s", "a", "x"},
        ReadCase{"reference_to_default", "[DEFAULT]\nd = x\n[s]\na = %(d)s\n", "s", "a", "x"},
        ReadCase{"default_sees_section", "[DEFAULT]\nd = %(a)s\n[s]\na = here\n", "s", "d", "here"},
        ReadCase{"nested_reference", "[s]\nc = 5%%\nb = %(c)s!\na = %(b)s\n", "s", "a", "5%!"},
        ReadCase{"nine_levels", "[s]\na0 = end\na1 = %(a0)s\na2 = %(a1)s\na3 = %(a2)s\n"
                 "a4 = %(a3)s\na5 = %(a4)s\na6 = %(a5)s\na7 = %(a6)s\na8 = %(a7)s\na9 = %(a8)s\n",
                 "s", "a9", "end"},
        // The deepest chain still read: ten values with a reference.
        ReadCase{"ten_levels", k_eleven_levels, "s", "a10", "end"}),
    [](const testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

struct FailCase {
    const char* name;
    const char* text;
};

class IniParseFails : public testing::TestWithParam<FailCase> {};

// The text alone has to be refused, before any option is asked for.
TEST_P(IniParseFails, Throws) { EXPECT_THROW(IniConfig::parse(GetParam().text), IniError); }

// The byte cases are malformed UTF-8: a stray byte, a sequence cut off, a slash in two bytes, the
// surrogate U+D800, and U+110000, one past the last code point. Duplicates are found after names
// are lowered, so "A" and "a" clash. A second [DEFAULT] header is allowed, but repeating an option
// in it is not.
INSTANTIATE_TEST_SUITE_P(
    Dialect, IniParseFails,
    testing::Values(FailCase{"invalid_byte", "[s]\na = \xff\n"},
                    FailCase{"truncated_sequence", "[s]\na = \xe2\x82\n"},
                    FailCase{"overlong", "[s]\na = \xc0\xaf\n"},
                    FailCase{"surrogate", "[s]\na = \xed\xa0\x80\n"},
                    FailCase{"beyond_unicode", "[s]\na = \xf4\x90\x80\x80\n"},
                    FailCase{"option_before_header", "a = 1\n[s]\n"},
                    FailCase{"indented_option_before_header", "  a = 1\n[s]\n"},
                    FailCase{"unparsable_line", "[s]\njunk\n"},
                    FailCase{"empty_header", "[]\n"},
                    FailCase{"empty_name", "[s]\n= v\n"},
                    FailCase{"duplicate_section", "[s]\na = 1\n[t]\n[s]\n"},
                    FailCase{"duplicate_option", "[s]\na = 1\nb = 2\na = 3\n"},
                    FailCase{"duplicate_option_other_case", "[s]\nA = 1\na = 2\n"},
                    FailCase{"duplicate_default_option", "[DEFAULT]\na = 1\n[DEFAULT]\na = 2\n"}),
    [](const testing::TestParamInfo<FailCase>& info) { return std::string(info.param.name); });

struct GetFailCase {
    const char* name;
    const char* text;
    const char* section;
    const char* option;
};

class IniGetFails : public testing::TestWithParam<GetFailCase> {};

TEST_P(IniGetFails, Throws) {
    const GetFailCase& c = GetParam();
    // Stands outside EXPECT_THROW on purpose: these texts have to parse, faulty references
    // included, and fail only when the value is fetched.
    const IniConfig config = IniConfig::parse(c.text);
    EXPECT_THROW(config.get(c.section, c.option), IniError);
}

// A reference sees its own section and DEFAULT, so b in [t] does not help a in [s]. A fault
// further down the chain counts too: in bad_nested, a is well formed, but the "5%" it pulls in is
// not. Fetching a11 passes through eleven values with a reference, one more than a10, which still
// reads.
INSTANTIATE_TEST_SUITE_P(
    Dialect, IniGetFails,
    testing::Values(GetFailCase{"lone_percent", "[s]\na = 50%\n", "s", "a"},
                    GetFailCase{"percent_other", "[s]\na = %d\n", "s", "a"},
                    GetFailCase{"unclosed_reference", "[s]\na = %(b\nb = 1\n", "s", "a"},
                    GetFailCase{"reference_without_s", "[s]\na = %(b)d\nb = 1\n", "s", "a"},
                    GetFailCase{"empty_reference", "[s]\na = %()s\n", "s", "a"},
                    GetFailCase{"missing_reference", "[s]\na = %(b)s\n", "s", "a"},
                    GetFailCase{"other_section_not_seen", "[t]\nb = 1\n[s]\na = %(b)s\n", "s", "a"},
                    GetFailCase{"self_reference", "[s]\na = %(a)s\n", "s", "a"},
                    GetFailCase{"cycle", "[s]\na = %(b)s\nb = %(a)s\n", "s", "a"},
                    GetFailCase{"eleven_levels", k_eleven_levels, "s", "a11"},
                    GetFailCase{"bad_nested", "[s]\na = %(b)s\nb = 5%\n", "s", "a"},
                    GetFailCase{"missing_section", "[s]\na = 1\n", "t", "a"},
                    GetFailCase{"missing_option", "[s]\na = 1\n", "s", "b"}),
    [](const testing::TestParamInfo<GetFailCase>& info) { return std::string(info.param.name); });

// DEFAULT can be named when asking for an option, yet it does not count as a section. Option names
// ignore case and section names do not, so "D" is found in "Server", by way of DEFAULT, while
// "server" has nothing.
TEST(IniConfig, SectionNamesAreCaseSensitiveAndDefaultIsNoSection) {
    const IniConfig config = IniConfig::parse("[DEFAULT]\nd = 1\n[Server]\n");
    EXPECT_TRUE(config.has_section("Server"));
    EXPECT_FALSE(config.has_section("server"));
    EXPECT_FALSE(config.has_section("DEFAULT"));
    EXPECT_TRUE(config.has_option("DEFAULT", "d"));
    EXPECT_TRUE(config.has_option("Server", "D"));
    EXPECT_FALSE(config.has_option("server", "d"));
    EXPECT_EQ(config.get("DEFAULT", "d"), "1");
}

TEST(IniConfig, SameOptionInTwoSectionsIsFine) {
    const IniConfig config = IniConfig::parse("[a]\nx = 1\n[b]\nx = 2\n");
    EXPECT_EQ(config.get("a", "x"), "1");
    EXPECT_EQ(config.get("b", "x"), "2");
}

// DEFAULT comes first in the output although it is last in the input. Continuation lines get one
// tab each, and the blank line inside the value becomes a line holding only a tab. An empty
// section keeps its header.
TEST(IniConfig, WriteForm) {
    const IniConfig config = IniConfig::parse(
        "# dropped\n[server]\nUUID=u\n\n; dropped\nSecretKey :  k  \nlines = one\n  two\n\n  three\n"
        "empty =\n[Other]\n[DEFAULT]\nd = 1\n");
    EXPECT_EQ(config.write(),
              "[DEFAULT]\nd = 1\n\n"
              "[server]\nuuid = u\nsecretkey = k\nlines = one\n\ttwo\n\t\n\tthree\nempty = \n\n"
              "[Other]\n\n");
}

// Unlike a named section, DEFAULT without options leaves no header behind.
TEST(IniConfig, EmptyConfigWritesNothing) {
    EXPECT_EQ(IniConfig::parse("").write(), "");
    EXPECT_EQ(IniConfig::parse("[DEFAULT]\n").write(), "");
}

TEST(IniConfig, SetReplacesInPlaceOrAppends) {
    IniConfig config = IniConfig::parse("[server]\nuuid = u\nToken = old\nport = 1\n");
    config.set("server", "TOKEN", "new");
    // The stored text stays raw, as the written form shows. On reading, the first two percent
    // signs give one, and the third opens the reference to uuid, which is "u": the result is
    // "k%u".
    config.set("server", "secretkey", "k%%%(uuid)s");
    EXPECT_EQ(config.write(), "[server]\nuuid = u\ntoken = new\nport = 1\nsecretkey = k%%%(uuid)s\n\n");
    EXPECT_EQ(config.get("server", "secretkey"), "k%u");
}

// A value set in DEFAULT is at once visible through the other sections, and the DEFAULT block is
// created in front of them.
TEST(IniConfig, SetIntoDefault) {
    IniConfig config = IniConfig::parse("[s]\n");
    config.set("DEFAULT", "d", "1");
    EXPECT_EQ(config.get("s", "d"), "1");
    EXPECT_EQ(config.write(), "[DEFAULT]\nd = 1\n\n[s]\n\n");
}

TEST(IniConfig, SetRefusesBadInputAndKeepsConfig) {
    IniConfig config = IniConfig::parse("[server]\ntoken = old\n");
    const std::string before = config.write();
    // set() checks the percent syntax at once, whereas parse() leaves it to get(). In "a%%%" the
    // first two signs form a pair and the third stands alone. The last value is not valid UTF-8.
    for (const char* bad : {"50%", "%d", "%(x", "%(x)d", "%()s", "a%%%", "\xff"}) {
        EXPECT_THROW(config.set("server", "token", bad), IniError) << bad;
    }
    EXPECT_THROW(config.set("missing", "token", "x"), IniError);
    // One comparison after all the refused calls, so a change made by any of them before it threw
    // would show here.
    EXPECT_EQ(config.write(), before);
}

TEST(IniConfig, LineBreaksInSetValueStayInsideTheValue) {
    IniConfig config = IniConfig::parse("[server]\n");
    // All three kinds of line break come out as a line feed plus a tab. The tab makes "d = e" and
    // "[x]" continuation lines; without it they would read back as an option and a section of
    // their own.
    config.set("server", "token", "a\nb\r\nc\rd = e\n[x]");
    const std::string written = config.write();
    EXPECT_EQ(written, "[server]\ntoken = a\n\tb\n\tc\n\td = e\n\t[x]\n\n");
    const IniConfig again = IniConfig::parse(written);
    EXPECT_FALSE(again.has_section("x"));
    EXPECT_FALSE(again.has_option("server", "d"));
    EXPECT_EQ(again.get("server", "token"), "a\nb\nc\nd = e\n[x]");
}

TEST(IniConfig, RewriteReadsBackTheSame) {
    const char* text =
        "[DEFAULT]\nd = x\n[server]\nuuid = u\nmulti = a\n\n  b\nref = %(d)s%%\n[t]\nk: v\n";
    const IniConfig first = IniConfig::parse(text);
    const IniConfig second = IniConfig::parse(first.write());
    // Comparing with first.write() and not with the input text, because writing changes the
    // layout: "k: v" becomes "k = v". From then on the form has to be stable.
    EXPECT_EQ(second.write(), first.write());
    EXPECT_EQ(second.get("server", "multi"), "a\n\nb");
    // The reference and the doubled percent sign survive the rewrite unexpanded, so they still
    // resolve to "x%" afterwards.
    EXPECT_EQ(second.get("server", "ref"), "x%");
}

// ---- files ---------------------------------------------------------------

class IniFiles : public testing::Test {
protected:

    // Creates the file or empties an existing one. The stream is a temporary, so the text is
    // flushed and the file closed by the end of the statement.
    static void put(const fs::path& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }
    static std::string slurp(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }
    // Keeps the permission bits along with set-id and sticky bits, and drops the file type. stat()
    // follows symbolic links, so for a link this is the mode of its target.
    static mode_t mode_of(const fs::path& path) {
        struct stat st {};
        EXPECT_EQ(stat(path.c_str(), &st), 0);
        return st.st_mode & 07777;
    }
    // Counts direct entries only, without going into subdirectories.
    std::size_t entries() const {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
    }

    // Has to be declared before dir_, which is initialised from its root; members are set up in
    // the order of declaration.
    tolvane::testing::FixtureTree tree_;
    fs::path dir_{tree_.root()};
};

// A missing file and a directory in the file's place are no errors: both read as a configuration
// without sections.
TEST_F(IniFiles, ReadMissingOrUnopenableGivesEmptyConfig) {
    EXPECT_EQ(read_ini_file((dir_ / "absent.ini").string()).write(), "");
    fs::create_directory(dir_ / "config.ini");
    EXPECT_FALSE(read_ini_file((dir_ / "config.ini").string()).has_section("server"));
}

// Each of these once held the reader (and with it the agent's one thread) for
// ever or without bound; now each reads as a file that cannot be opened.
TEST_F(IniFiles, ReadOfWhatIsNoBoundedRegularFileGivesEmptyConfig) {
    const std::string valid = "[server]\nuuid = u\n";
    const std::size_t limit = tolvane::platform::k_max_config_bytes;
    // The text before it has 18 bytes, so with one final line feed the file is exactly at the
    // limit, and with two it is one byte over. The padding is a single comment line, so size alone
    // decides whether the file is read.
    const std::string padding(limit - valid.size() - 1, '#');
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        bool readable;
    };
    const Case cases[] = {
        {"fifo", [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, false},
        {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, false},
        {"link to a fifo",
         [](const fs::path& p) {
             // The name matches the one removed at the start of each round, so the pipe does not
             // outlive its case.
             ASSERT_EQ(mkfifo((p.string() + ".fifo").c_str(), 0600), 0);
             fs::create_symlink(p.string() + ".fifo", p);
         },
         false},
        {"one byte over 1 MiB", [&](const fs::path& p) { put(p, valid + padding + "\n\n"); }, false},
        {"exactly 1 MiB", [&](const fs::path& p) { put(p, valid + padding + "\n"); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir_ / "config.ini";
        // Removes a symbolic link itself and not what it points to, so /dev/zero is not touched. A
        // path that does not exist is no error, as in the first round.
        fs::remove_all(path);
        fs::remove_all(dir_ / "config.ini.fifo");
        c.make(path);
        const IniConfig conf = read_ini_file(path.string());
        // The section serves as the sign that the file was read, since an empty configuration does
        // not have it.
        EXPECT_EQ(conf.has_section("server"), c.readable);
    }
}

TEST_F(IniFiles, ReadParsesAndRejectsBadContent) {
    put(dir_ / "good.ini", "[server]\nuuid = u\n");
    EXPECT_EQ(read_ini_file((dir_ / "good.ini").string()).get("server", "uuid"), "u");
    // An option before any header. A file that can be read but not parsed throws, unlike one that
    // cannot be opened, so a damaged configuration does not pass for an absent one.
    put(dir_ / "bad.ini", "uuid = u\n");
    EXPECT_THROW(read_ini_file((dir_ / "bad.ini").string()), IniError);
}

// A file that did not exist is readable and writable by its owner alone. The single entry shows
// that no temporary file stayed beside it.
TEST_F(IniFiles, NewFileGetsOwnerOnlyMode) {
    const fs::path path = dir_ / "config.ini";
    write_file_atomically(path.string(), "[server]\n");
    EXPECT_EQ(slurp(path), "[server]\n");
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(entries(), 1u);
}

TEST_F(IniFiles, ReplacesContentsAndKeepsMode) {
    const fs::path path = dir_ / "config.ini";
    // Longer than the new text, so bytes left over from the old contents would show in the
    // comparison.
    put(path, "old contents that are longer than the new ones\n");
    // Set explicitly because the umask shapes the mode of a new file. 0640 also differs from the
    // 0600 given to new files, so the check can tell a kept mode from a fresh one.
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    write_file_atomically(path.string(), "new\n");
    EXPECT_EQ(slurp(path), "new\n");
    EXPECT_EQ(mode_of(path), 0640u);
    EXPECT_EQ(entries(), 1u);
}

TEST_F(IniFiles, FollowsSymbolicLink) {
    fs::create_directory(dir_ / "real");
    put(dir_ / "real" / "config.ini", "old\n");
    fs::create_symlink(dir_ / "real" / "config.ini", dir_ / "config.ini");
    write_file_atomically((dir_ / "config.ini").string(), "new\n");
    // Renaming a new file over the link itself would replace it with a regular file and leave the
    // real one with its old contents.
    EXPECT_TRUE(fs::is_symlink(dir_ / "config.ini"));
    EXPECT_EQ(slurp(dir_ / "real" / "config.ini"), "new\n");
}

TEST_F(IniFiles, FailureLeavesTargetAndNoTemporaryFile) {
    // A directory in the way: the final rename fails after the temporary
    // file was written.
    const fs::path path = dir_ / "config.ini";
    fs::create_directory(path);
    put(path / "inside", "keep");
    EXPECT_THROW(write_file_atomically(path.string(), "new\n"), std::system_error);
    EXPECT_TRUE(fs::is_directory(path));
    EXPECT_EQ(slurp(path / "inside"), "keep");
    EXPECT_EQ(entries(), 1u);

    // Here the failure comes earlier: the parent folder does not exist, so nothing can be created
    // in it, and it must not be made on the way.
    EXPECT_THROW(write_file_atomically((dir_ / "no" / "such.ini").string(), "x"), std::system_error);
    EXPECT_EQ(entries(), 1u);
}

// An agent running as an unprivileged user may write config.ini but not add
// a file to its folder.  The writer runs in a child that holds no right to
// the folder: as root the child becomes "nobody", since permission bits do
// not bind root.
TEST_F(IniFiles, FolderThatRefusesATemporaryFileGetsTheFileWrittenInPlace) {
    constexpr uid_t k_nobody = 65534;
    const fs::path path = dir_ / "config.ini";
    put(path, "old contents that are longer than the new ones\n");
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    // The child gives up root below, and mode 0600 lets only the owner write, so the file has to
    // belong to the user the child becomes.
    if (geteuid() == 0) {
        ASSERT_EQ(chown(path.c_str(), k_nobody, k_nobody), 0);
    }
    // Without write permission on the folder no file can be created or renamed in it, while the
    // existing file stays writable through its own mode.
    ASSERT_EQ(chmod(dir_.c_str(), 0555), 0);

    // Exit status: 77 when the rights cannot be dropped, else bit 0 set when
    // the rewrite failed, bit 1 set when writing a file that does not exist
    // yet succeeded (it must not: nothing can create it).
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The user is changed last, because setgroups() and setgid() need the rights that setuid()
        // gives up. Without root the child keeps its user, whom the folder's mode already binds.
        if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(k_nobody) != 0 || setuid(k_nobody) != 0)) {
            _exit(77);
        }
        int status = 0;
        try {
            write_file_atomically(path.string(), "new\n");
        } catch (const std::system_error&) {
            status |= 1;
        }
        try {
            write_file_atomically((dir_ / "absent.ini").string(), "x");
            status |= 2;
        } catch (const std::system_error&) {
        }
        // _exit() ends the child without running destructors or exit handlers, so it neither
        // removes the fixture's directory nor goes on with the remaining tests as a second
        // process.
        _exit(status);
    }
    int wait_status = 0;
    // Waiting comes before the folder is opened up again, otherwise the child could still create
    // its temporary file and the test would prove nothing.
    ASSERT_EQ(waitpid(child, &wait_status, 0), child);
    // Restored ahead of the checks that may leave the test early, since the directory's contents
    // cannot be removed by an ordinary user while it is read-only.
    ASSERT_EQ(chmod(dir_.c_str(), 0700), 0);
    // The exit status has a meaning only if the child ended by itself and was not killed by a
    // signal.
    ASSERT_TRUE(WIFEXITED(wait_status));
    if (WEXITSTATUS(wait_status) == 77) {
        GTEST_SKIP() << "cannot drop to an unprivileged user here";
    }
    EXPECT_EQ(WEXITSTATUS(wait_status), 0);
    EXPECT_EQ(slurp(path), "new\n");
    EXPECT_EQ(mode_of(path), 0600u);
    // Neither a temporary file nor absent.ini may have appeared; the rewritten file is the only
    // entry.
    EXPECT_EQ(entries(), 1u);
}

}  // namespace
