/*
 * Drives the set_token handler against a real config.ini in a scratch directory. The handler
 * checks the JSON body, the uuid, len and then the token, shifts the token's characters by len,
 * and rewrites the file with the result, a colon and len. Three tables cover the three ways out: a
 * refusal with status 500, an exception, and a stored token. The first two must leave the file as
 * it was. Further tests cover the file mode, unreadable configurations, the size limit and the
 * default uuid. Identity and working directory are process-wide, so the fixture sets both before
 * each test.
 */
#include "app/identity.h"
#include "app/routes/handlers.h"
#include "fixture_tree.h"
#include "platform/ini.h"
#include "platform/settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using tolvane::app::Request;
using tolvane::app::Response;
using tolvane::testing::FixtureTree;

// Holds a comment and an option in capitals so that a rewrite shows: the comment goes and UUID
// comes back as uuid. A file that still equals this text was not rewritten.
const std::string k_config =
    "# kept out of the rewrite\n[server]\nUUID = u-1\nsecretkey = k\n\n[extra]\nx = 1\n";

// The file as the rewrite lays it out: option names in lower case, token last in its section, and
// an empty line after each section, the last one included.
std::string config_with_token(const std::string& token) {
    return "[server]\nuuid = u-1\nsecretkey = k\ntoken = " + token + "\n\n[extra]\nx = 1\n\n";
}

// An empty content_type leaves the Content-Type header out altogether instead of sending an empty
// one.
Request post(const std::string& body, const std::string& content_type = "application/json") {
    Request request;
    request.method = "POST";
    request.target = request.path = "/set_token";
    if (!content_type.empty()) request.headers.emplace_back("Content-Type", content_type);
    request.body = body;
    return request;
}

// The handler finds config.ini through the working directory, so the process has to stand in the
// root of the test's own tree while the handler runs.
class SetToken : public testing::Test {
protected:
    void SetUp() override {
        old_cwd_ = std::filesystem::current_path();
        // Set again for each test, because DefaultUuidIsADash replaces the identity for the whole
        // process.
        tolvane::app::set_identity({"u-1", "s3cret"});
        tree_.write("config.ini", k_config);
        std::filesystem::current_path(tree_.root());
    }
    // Runs before tree_ is destroyed, so the process has left the tree by then.
    void TearDown() override { std::filesystem::current_path(old_cwd_); }

    // Reads the bytes unchanged, so that comparisons also see line ends and bytes that are not
    // valid UTF-8.
    std::string config() const {
        std::ifstream in(tree_.path("config.ini"), std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

    FixtureTree tree_;
    std::filesystem::path old_cwd_;
};

const std::string k_marker = tolvane::platform::k_placeholder_marker;

// name becomes part of the test name, so it may hold only letters, digits and underscores and must
// be unique in its table.
struct RefusalCase {
    const char* name;
    std::string content_type;
    std::string body;
    const char* message;
};

class SetTokenRefusals : public SetToken, public testing::WithParamInterface<RefusalCase> {};

TEST_P(SetTokenRefusals, AnswersMessageAndLeavesFileAlone) {
    const RefusalCase& c = GetParam();
    const Response response = tolvane::app::set_token(post(c.body, c.content_type));
    // A refusal is an ordinary Response with code 0, unlike the cases of SetTokenFailures, which
    // throw.
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(response.body, std::string("{\"code\":0,\"message\":\"") + c.message + "\"}\n");
    EXPECT_EQ(config(), k_config);
}

// The messages show the order of the checks. A body that is not JSON gives Forbidden. A top-level
// uuid that is absent or different, even just in case, gives Forbidden UUID although len is
// missing as well. Then len must come to at least 1 as a whole number: 0.99, false and " -0 " come
// to 0 and give Params error. Of two members with one name the last counts, so len 3 followed by
// len 0 is refused. The token comes last: absent, empty or equal to the marker, it gives the
// message spelled Params errort.
INSTANTIATE_TEST_SUITE_P(
    Table, SetTokenRefusals,
    testing::Values(
        RefusalCase{"empty_body", "application/json", "", "Forbidden"},
        RefusalCase{"broken_json", "application/json", "{\"uuid\":", "Forbidden"},
        RefusalCase{"trailing_garbage", "application/json", "{} x", "Forbidden"},
        RefusalCase{"leading_zero", "application/json", "{\"len\": 01}", "Forbidden"},
        RefusalCase{"number_run_glued_to_nan", "application/json", "{\"len\": 1NaN}", "Forbidden"},
        RefusalCase{"minus_nan", "application/json", "{\"len\": -NaN}", "Forbidden"},
        RefusalCase{"invalid_utf8", "application/json", "{\"token\": \"\xff\"}", "Forbidden"},
        RefusalCase{"no_uuid", "application/json", "{\"len\": 1, \"token\": \"t\"}", "Forbidden UUID"},
        RefusalCase{"wrong_uuid", "application/json; charset=utf-8", "{\"uuid\": \"u-2\", \"len\": 1, \"token\": \"t\"}",
                    "Forbidden UUID"},
        RefusalCase{"uuid_wrong_type", "application/json", "{\"uuid\": 1}", "Forbidden UUID"},
        RefusalCase{"uuid_nan", "application/json", "{\"uuid\": NaN}", "Forbidden UUID"},
        RefusalCase{"nested_uuid_not_seen", "application/json", "{\"x\": {\"uuid\": \"u-1\"}}", "Forbidden UUID"},
        RefusalCase{"wrong_uuid_checked_before_len", "Application/JSON", "{\"uuid\": \"U-1\"}", "Forbidden UUID"},
        RefusalCase{"plus_json_type", "application/merge-patch+json", "{\"uuid\": \"u-1\"}", "Params error"},
        RefusalCase{"only_uuid", "application/json", "{\"uuid\": \"u-1\"}", "Params error"},
        RefusalCase{"len_zero", "application/json", "{\"uuid\": \"u-1\", \"len\": 0, \"token\": \"t\"}", "Params error"},
        RefusalCase{"len_negative", "application/json", "{\"uuid\": \"u-1\", \"len\": -3, \"token\": \"t\"}",
                    "Params error"},
        RefusalCase{"len_huge_negative", "application/json",
                    "{\"uuid\": \"u-1\", \"len\": -100000000000000000000000000, \"token\": \"t\"}", "Params error"},
        RefusalCase{"len_fraction_below_one", "application/json", "{\"uuid\": \"u-1\", \"len\": 0.99, \"token\": \"t\"}",
                    "Params error"},
        RefusalCase{"len_false", "application/json", "{\"uuid\": \"u-1\", \"len\": false, \"token\": \"t\"}",
                    "Params error"},
        RefusalCase{"len_text_zero", "application/json", "{\"uuid\": \"u-1\", \"len\": \" -0 \", \"token\": \"t\"}",
                    "Params error"},
        RefusalCase{"last_member_counts", "application/json",
                    "{\"uuid\": \"u-1\", \"len\": 3, \"len\": 0, \"token\": \"t\"}", "Params error"},
        RefusalCase{"len_but_no_token", "application/json", "{\"uuid\": \"u-1\", \"len\": 1}", "Params errort"},
        RefusalCase{"empty_token", "application/json", "{\"uuid\": \"u-1\", \"len\": 1, \"token\": \"\"}",
                    "Params errort"},
        RefusalCase{"marker_token", "application/json",
                    "{\"uuid\": \"u-1\", \"len\": 1, \"token\": \"" + k_marker + "\"}", "Params errort"}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

struct FailureCase {
    const char* name;
    std::string content_type;
    std::string body;
};

class SetTokenFailures : public SetToken, public testing::WithParamInterface<FailureCase> {};

// The type of the exception is left open. What counts is the untouched file, so the handler may
// not write before its last check has passed.
TEST_P(SetTokenFailures, ThrowsAndLeavesFileAlone) {
    const FailureCase& c = GetParam();
    EXPECT_ANY_THROW(tolvane::app::set_token(post(c.body, c.content_type)));
    EXPECT_EQ(config(), k_config);
}

// An object left open after a uuid that matches, so that the rows get past the uuid check and test
// what follows it. Each failure row closes the brace itself.
const std::string k_ok_prefix = "{\"uuid\": \"u-1\", ";

// Without a JSON content type the call throws even if the body is valid JSON, and so does JSON
// that is not an object. NaN and Infinity get through the parser but cannot become a whole number,
// and neither can 1e400, which is too large for a double. With 2.5 or the text "3" as len, the
// letters of abc cannot be shifted. A lone percent sign or an unclosed %(x is not a valid
// reference in a configuration value. References are judged after the shift, as the last row
// shows.
INSTANTIATE_TEST_SUITE_P(
    Table, SetTokenFailures,
    testing::Values(
        FailureCase{"no_content_type", "", k_ok_prefix + "\"len\": 1, \"token\": \"t\"}"},
        FailureCase{"text_plain", "text/plain", k_ok_prefix + "\"len\": 1, \"token\": \"t\"}"},
        FailureCase{"json_suffix_outside_application", "text/x+json", k_ok_prefix + "\"len\": 1, \"token\": \"t\"}"},
        FailureCase{"form", "application/x-www-form-urlencoded", "uuid=u-1&len=1&token=t"},
        FailureCase{"array", "application/json", "[1, 2]"},
        FailureCase{"text", "application/json", "\"u-1\""},
        FailureCase{"number", "application/json", "5"},
        FailureCase{"null", "application/json", "null"},
        FailureCase{"len_null", "application/json", k_ok_prefix + "\"len\": null, \"token\": \"t\"}"},
        FailureCase{"len_not_decimal", "application/json", k_ok_prefix + "\"len\": \"two\", \"token\": \"t\"}"},
        FailureCase{"len_array", "application/json", k_ok_prefix + "\"len\": [1], \"token\": \"t\"}"},
        FailureCase{"len_object", "application/json", k_ok_prefix + "\"len\": {}, \"token\": \"t\"}"},
        FailureCase{"len_overflowing_float", "application/json", k_ok_prefix + "\"len\": 1e400, \"token\": \"t\"}"},
        FailureCase{"len_infinity", "application/json", k_ok_prefix + "\"len\": Infinity, \"token\": \"t\"}"},
        FailureCase{"len_nan", "application/json", k_ok_prefix + "\"len\": NaN, \"token\": \"t\"}"},
        FailureCase{"len_fraction_shifts_nothing", "application/json",
                    k_ok_prefix + "\"len\": 2.5, \"token\": \"abc\"}"},
        FailureCase{"len_text_shifts_nothing", "application/json", k_ok_prefix + "\"len\": \"3\", \"token\": \"abc\"}"},
        FailureCase{"token_number", "application/json", k_ok_prefix + "\"len\": 1, \"token\": 5}"},
        FailureCase{"token_null", "application/json", k_ok_prefix + "\"len\": 1, \"token\": null}"},
        FailureCase{"token_true", "application/json", k_ok_prefix + "\"len\": 1, \"token\": true}"},
        FailureCase{"token_list", "application/json", k_ok_prefix + "\"len\": 1, \"token\": [\"a\"]}"},
        FailureCase{"token_lone_percent", "application/json", k_ok_prefix + "\"len\": 1, \"token\": \"50%\"}"},
        FailureCase{"token_bad_reference", "application/json", k_ok_prefix + "\"len\": 1, \"token\": \"%(x\"}"},
        // The shift turns the "s" that closes a reference into another letter.
        FailureCase{"token_reference_shifted", "application/json",
                    k_ok_prefix + "\"len\": 1, \"token\": \"%(uuid)s\"}"}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// stored is the expected value of the token option: the shifted token, a colon and len as text.
struct StoreCase {
    const char* name;
    std::string members;  // after the uuid
    std::string stored;
};

class SetTokenStores : public SetToken, public testing::WithParamInterface<StoreCase> {};

TEST_P(SetTokenStores, RewritesConfig) {
    const StoreCase& c = GetParam();
    // The closing brace is added here, so members must not hold it.
    const Response response = tolvane::app::set_token(post(k_ok_prefix + c.members + "}"));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "{\"code\":1,\"message\":\"success\"}\n");
    EXPECT_EQ(config(), config_with_token(c.stored));
}

// Characters the shift does not know, such as the blank, the colon, the percent sign and é, stay
// as they are. So len 2.5 and len "1_0" pass here, with tokens that have nothing to shift. len is
// stored as text: true as True, 2.50 as 2.5, 1E20 as 1e+20, the huge one with all its 33 digits.
// In the last row each line break becomes a line feed and a tab, which makes the rest a
// continuation; without the tab, s = ~ would read as an option and [I] as a section.
INSTANTIATE_TEST_SUITE_P(
    Table, SetTokenStores,
    testing::Values(
        StoreCase{"plain", "\"len\": 1, \"token\": \"abc\"", "5s~:1"},
        StoreCase{"wraps_around", "\"len\": 70, \"token\": \"Token-1.x\"", "kKIthsRad:70"},
        StoreCase{"colon_in_token", "\"len\": 5, \"token\": \"a:b c\"", "h:. 9:5"},
        StoreCase{"non_ascii_token", "\"len\": 3, \"token\": \"\\u00e9t\\ud83d\\ude00\"",
                  "\xc3\xa9U\xf0\x9f\x98\x80:3"},
        StoreCase{"percent_pairs_kept", "\"len\": 2, \"token\": \"a%%b%%\"", "M%%j%%:2"},
        StoreCase{"huge_len", "\"len\": 123456789012345678901234567890123, \"token\": \"abc\"",
                  "46E:123456789012345678901234567890123"},
        StoreCase{"len_true", "\"len\": true, \"token\": \"abc\"", "5s~:True"},
        StoreCase{"fraction_without_alphabet", "\"len\": 2.50, \"token\": \"\\u20ac :\"", "\xe2\x82\xac :" ":2.5"},
        StoreCase{"whole_float", "\"len\": 3.0, \"token\": \" \"", " :3.0"},
        StoreCase{"exponent_float", "\"len\": 1E20, \"token\": \" \"", " :1e+20"},
        StoreCase{"text_len", "\"len\": \"1_0\", \"token\": \"\\u20ac\"", "\xe2\x82\xac:1_0"},
        StoreCase{"extra_members_ignored", "\"len\": 1, \"token\": \"abc\", \"x\": [NaN, {\"len\": 0}]",
                  "5s~:1"},
        StoreCase{"line_break_stays_inside", "\"len\": 1, \"token\": \"a\\nb = c\\r[x]\"",
                  "5\n\ts = ~\n\t[I]:1"}),
    [](const testing::TestParamInfo<StoreCase>& info) { return std::string(info.param.name); });

TEST_F(SetToken, SecondCallReplacesTheFirstAndKeepsMode) {
    // A mode unlike the common 0644, so that a rewrite which drops the old mode is likely to show.
    ASSERT_EQ(chmod(tree_.path("config.ini").c_str(), 0640), 0);
    for (const char* token : {"first", "second"}) {
        const Response response = tolvane::app::set_token(
            post(k_ok_prefix + "\"len\": 4, \"token\": \"" + token + "\"}", "application/json"));
        ASSERT_EQ(response.status, 200);
    }
    // There is one token line, not two, because the second call replaces the option. Shifts add
    // up, which helps to check these texts by hand: b moved by 1 is s, s moved by 4 is a full
    // stop, and b moved by 5 in the table above is a full stop too.
    EXPECT_EQ(config(), config_with_token(".otS07:4"));
    struct stat st {};
    ASSERT_EQ(stat(tree_.path("config.ini").c_str(), &st), 0);
    // The mask keeps the set-id and sticky bits in the comparison, so a stray one would fail as
    // well.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(SetToken, BadConfigFileFailsAndStaysAsItWas) {
    const std::string body = k_ok_prefix + "\"len\": 1, \"token\": \"t\"}";
    // Section names are case-sensitive, unlike option names: [Server] does not stand in for
    // [server], while UUID is rewritten as uuid.
    const std::string broken[] = {
        "[Server]\nuuid = u-1\n",          // no section server
        "[server]\nuuid = \xff\n",         // not UTF-8
        "uuid = u-1\n[server]\n",          // line before the first header
        "[server]\nuuid = 1\nuuid = 2\n",  // duplicate option
    };
    for (const std::string& text : broken) {
        tree_.write("config.ini", text);
        EXPECT_ANY_THROW(tolvane::app::set_token(post(body))) << text;
        EXPECT_EQ(config(), text);
    }
    // A missing file is an error and must not be created on the way.
    tree_.remove("config.ini");
    EXPECT_ANY_THROW(tolvane::app::set_token(post(body)));
    EXPECT_FALSE(std::filesystem::exists(tree_.path("config.ini")));
    // The directory has to be there afterwards, so a rewrite may not replace what it could not
    // read.
    tree_.mkdir("config.ini");
    EXPECT_ANY_THROW(tolvane::app::set_token(post(body)));
    EXPECT_TRUE(std::filesystem::is_directory(tree_.path("config.ini")));

    // Neither may hold the server's one thread: each is a configuration that
    // cannot be read.
    tree_.remove("config.ini");
    // Nobody opens this pipe for writing, so a plain blocking open for reading would wait for ever
    // and hang the test.
    ASSERT_EQ(mkfifo(tree_.path("config.ini").c_str(), 0600), 0);
    EXPECT_ANY_THROW(tolvane::app::set_token(post(body)));
    EXPECT_TRUE(std::filesystem::is_fifo(tree_.path("config.ini")));
    tree_.remove("config.ini");
    // This device opens at once but has no end, so reading up to the end of the file would not
    // return. The link itself must survive as well.
    tree_.symlink("/dev/zero", "config.ini");
    EXPECT_ANY_THROW(tolvane::app::set_token(post(body)));
    EXPECT_TRUE(std::filesystem::is_symlink(tree_.path("config.ini")));
}

// A file the agent would not read back would stop its next start: the
// largest one it reads is written, one byte more is refused untouched.
TEST_F(SetToken, NeverWritesAConfigLargerThanItReads) {
    const std::size_t limit = tolvane::platform::k_max_config_bytes;
    // Comes to 61 bytes with the texts above, the colon and len 1 included.
    const std::size_t frame = config_with_token(":1").size();  // all but the shifted token
    struct Case {
        std::size_t file_size;
        bool stored;
    };
    for (const Case& c : {Case{limit, true}, Case{limit + 1, false}}) {
        SCOPED_TRACE(c.file_size);
        // The first round leaves a file of the full limit behind, so the second needs the short
        // one back for its comparison.
        tree_.write("config.ini", k_config);
        // Moved by 1, each a becomes a 5, one byte for one byte. The file therefore comes to 61 +
        // (file_size - 61) bytes, exactly file_size.
        const std::string token(c.file_size - frame, 'a');
        const Request request = post(k_ok_prefix + "\"len\": 1, \"token\": \"" + token + "\"}");
        if (c.stored) {
            EXPECT_EQ(tolvane::app::set_token(request).status, 200);
            EXPECT_EQ(config().size(), c.file_size);
            // Size alone would not prove the point, so the file is also read back with the
            // platform's own reader.
            EXPECT_TRUE(tolvane::platform::read_ini_file("config.ini").has_option("server", "token"));
        } else {
            EXPECT_ANY_THROW(tolvane::app::set_token(request));
            EXPECT_EQ(config(), k_config);
        }
    }
}

TEST_F(SetToken, DefaultUuidIsADash) {
    // An absent uuid counts as a dash, so this identity lets in a body without one. With the
    // identity u-1 the same body is the no_uuid row above and gives Forbidden UUID.
    tolvane::app::set_identity({"-", "s3cret"});
    const Response response = tolvane::app::set_token(post("{\"len\": 1, \"token\": \"t\"}"));
    EXPECT_EQ(response.status, 200) << response.body;
}

}  // namespace
