/*
 * Checks how sector counts are read per disk, first from diskstats text and then from the stat
 * files below sys/block, which serve when the tree has no proc/diskstats. Malformed text raises
 * std::runtime_error, and having neither source raises std::system_error. The last test covers the
 * lookup of a device name in sys/block.
 */
#include "platform/proc_diskstats.h"

#include <gtest/gtest.h>

#include "fixture_tree.h"

namespace {

using namespace tolvane::platform;
using tolvane::testing::FixtureTree;

TEST(Diskstats, FieldsByLineLength) {
    struct Case {
        const char* line;
        const char* name;
        std::uint64_t reads, writes;
    };
    // Counting from 1, sectors read and written are fields 6 and 10 in the lines of 14 or more
    // fields, and fields 5 and 7 in the short form. Each row uses its own values, so a wrong
    // column shows.
    const Case cases[] = {
        // 14 fields (kernels before 4.18)
        {"8 0 sda 1 2 30 4 5 6 70 8 9 10 11", "sda", 30, 70},
        // 18 fields (discard counters) and 20 (flush counters)
        {"8 0 sda 1 2 31 4 5 6 71 8 9 10 11 0 0 0 0", "sda", 31, 71},
        {"8 0 sda 1 2 32 4 5 6 72 8 9 10 11 0 0 0 0 0 0", "sda", 32, 72},
        // 15 fields: name in field 4
        {"8 0 0 sdb 1 33 3 4 5 73 7 8 9 10 11", "sdb", 33, 73},
        // 7 fields: old partition lines
        {"8 1 sda1 1 34 3 74", "sda1", 34, 74},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto disks = parse_diskstats(std::string("   ") + c.line + "\n");
        ASSERT_EQ(disks.size(), 1u);
        EXPECT_EQ(disks[0].name, c.name);
        EXPECT_EQ(disks[0].read_sectors, c.reads);
        EXPECT_EQ(disks[0].write_sectors, c.writes);
    }
}

TEST(Diskstats, UnexpectedLengthsAndJunkFail) {
    const char* bad[] = {
        "8 0 sda 1 2 3 4 5 6 7 8 9 10 11 12 13",     // 16 fields
        "8 0 sda 1 2 3 4 5 6 7 8 9 10 11 12 13 14",  // 17 fields
        "8 0 sda 1 2 3 4 5",                         // 8 fields
        "8 0 sda 1 2 x 4 5 6 7 8 9 10 11",           // not a number
        "",                                          // blank line in the middle
    };
    for (const char* line : bad) {
        SCOPED_TRACE(line);
        // The good line in front shows that one bad line fails the whole text instead of being
        // skipped.
        EXPECT_THROW(parse_diskstats(std::string("8 0 sdz 1 2 3 4 5 6 7 8 9 10 11\n") + line + "\n"),
                     std::runtime_error);
    }
}

TEST(Diskstats, SysBlockFallbackWalksStatFiles) {
    // A stat file has no numbers or name in front, so sectors are its fields 3 and 7 and the name
    // comes from the directory. The queue directory has no stat file and adds no disk. The result
    // starts with dm-0 although sda is written first.
    FixtureTree tree{
        {"sys/block/sda/stat", "  10 0 100 0 20 0 200 0 0 0 0\n"},
        {"sys/block/sda/sda1/stat", "  1 0 11 0 2 0 22 0 0 0 0\n"},
        {"sys/block/sda/queue/other", "x\n"},
        {"sys/block/dm-0/stat", "1 2 3 4 5 6 7\n"},
    };
    auto disks = read_disk_sectors(tree.root());
    ASSERT_EQ(disks.size(), 3u);
    EXPECT_EQ(disks[0].name, "dm-0");
    EXPECT_EQ(disks[0].read_sectors, 3u);
    EXPECT_EQ(disks[0].write_sectors, 7u);
    EXPECT_EQ(disks[1].name, "sda");
    EXPECT_EQ(disks[2].name, "sda1");
    EXPECT_EQ(disks[2].write_sectors, 22u);

    // Two fields are too few, and this single file fails the reading of all disks.
    tree.write("sys/block/sdb/stat", "1 2\n");
    EXPECT_THROW(read_disk_sectors(tree.root()), std::runtime_error);
}

TEST(Diskstats, NeitherSourceIsAnError) {
    FixtureTree tree;
    EXPECT_THROW(read_disk_sectors(tree.root()), std::system_error);
}

TEST(Diskstats, MembershipWritesSlashAsBang) {
    const std::string root = tolvane::testing::fixture("host_a");
    EXPECT_TRUE(sys_block_lists(root, "sda"));
    EXPECT_TRUE(sys_block_lists(root, "cciss/c0d0"));
    // A partition's directory lies inside that of its disk, not directly in sys/block. The names
    // ".." and "" would reach existing directories if merely joined to the path, yet must not
    // count as disks.
    EXPECT_FALSE(sys_block_lists(root, "sda1"));
    EXPECT_FALSE(sys_block_lists(root, ".."));
    EXPECT_FALSE(sys_block_lists(root, ""));
}

}  // namespace
