/*
 * Checks line splitting and the capture of a program's output against small shell scripts written
 * into a temporary fixture tree. A program that exits non-zero, cannot be found or cannot be
 * executed yields nullopt, even if it printed something first.
 */
#include "platform/reading.h"

#include "fixture_tree.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

using namespace tolvane::platform;
using tolvane::testing::FixtureTree;

namespace {

TEST(SplitLines, AllLineBreaks) {
    EXPECT_EQ(split_lines("a\nb\r\nc\rd\n"), (std::vector<std::string_view>{"a", "b", "c", "d"}));
    EXPECT_EQ(split_lines("\n\nx"), (std::vector<std::string_view>{"", "", "x"}));
    EXPECT_TRUE(split_lines("").empty());
}

TEST(ProgramOutput, StandardOutputOnlyOnSuccess) {
    FixtureTree tree;
    std::string ok = tree.path("ok");
    // The script prints where its own descriptor 2 points, so the expected text shows that
    // standard error is connected to /dev/null.
    tree.write("ok", "#!/bin/sh\necho out\nreadlink /proc/$$/fd/2\necho noise >&2\n");
    chmod(ok.c_str(), 0755);
    EXPECT_EQ(program_output({ok}), std::optional<std::string>("out\n/dev/null\n"));

    std::string failing = tree.path("failing");
    tree.write("failing", "#!/bin/sh\necho partial\nexit 3\n");
    chmod(failing.c_str(), 0755);
    EXPECT_EQ(program_output({failing}), std::nullopt);

    EXPECT_EQ(program_output({"tolvane-no-such-program"}), std::nullopt);
    std::string not_executable = tree.path("plain");
    tree.write("plain", "#!/bin/sh\necho x\n");
    EXPECT_EQ(program_output({not_executable}), std::nullopt);
}

}  // namespace
