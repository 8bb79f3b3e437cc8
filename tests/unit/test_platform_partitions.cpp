/*
 * Runs the partition listing against small directory trees that take the place of the host's root,
 * so each test decides what the mount table, the filesystem list and the device numbers say. The
 * two numbers passed after the root are the major and minor that a "/dev/root" entry is resolved
 * with. Listings are mostly compared as whole vectors of text, which checks order and absence of
 * extra entries at once. One test calls the function without arguments and reads the running
 * machine.
 */
#include "platform/partitions.h"

#include <gtest/gtest.h>

#include "fixture_tree.h"

namespace {

using tolvane::platform::disk_partitions;
using tolvane::platform::find_block_device;
using tolvane::platform::Partition;
using tolvane::testing::fixture;
using tolvane::testing::FixtureTree;

std::vector<std::string> summary(const std::vector<Partition>& parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) out.push_back(p.device + " " + p.mountpoint + " " + p.fstype);
    return out;
}

// Types marked "nodev" have no block device behind them; the others leave that first column empty,
// so their lines start with the tab.
const char* k_filesystems = "nodev\tsysfs\nnodev\tproc\nnodev\ttmpfs\n\text4\n\txfs\n\tvfat\n";

TEST(DiskPartitions, KeepsDeviceBackedEntriesInTableOrder) {
    auto parts = disk_partitions(fixture("host_a"), 8, 1);
    // The device of a kept entry need not be a path, as tank/data shows, and /dev/sda2 stays twice
    // because it is mounted in two places. The blank in "/mnt/usb stick" is decoded: mount tables
    // write it as \040.
    std::vector<std::string> expected = {
        "/dev/sda1 / ext4",
        "/dev/sda2 /home xfs",
        "/dev/sdb1 /mnt/usb stick vfat",
        "/dev/sda2 /srv/home-bind xfs",
        "tank/data /tank/data zfs",
        "/dev/mapper/vg-lv /var ext4",
    };
    EXPECT_EQ(summary(parts), expected);
    EXPECT_EQ(parts[0].opts, "rw,relatime");
}

TEST(DiskPartitions, RootDeviceResolution) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;
        unsigned major, minor;
        const char* expected;
    };
    // The cases follow the lookup order. In the first, uevent holds DEVNAME=wrong for the same
    // 259:3, so the test fails if uevent is asked before /proc/partitions.
    const std::vector<Case> cases = {
        {"from /proc/partitions",
         {{"proc/partitions", "major minor  #blocks  name\n\n 259 3 100 nvme0n1p3\n"},
          {"sys/dev/block/259:3/uevent", "MAJOR=259\nMINOR=3\nDEVNAME=wrong\n"}},
         259, 3, "/dev/nvme0n1p3"},
        {"from uevent when /proc/partitions lacks it",
         {{"proc/partitions", "major minor  #blocks  name\n\n 8 0 100 sda\n"},
          {"sys/dev/block/259:3/uevent", "MAJOR=259\nMINOR=3\nDEVNAME=nvme0n1p3\nDEVTYPE=partition\n"}},
         259, 3, "/dev/nvme0n1p3"},
        {"from /sys/class/block when both lack it",
         {{"sys/class/block/vda/dev", "252:0\n"}, {"sys/class/block/vda1/dev", "252:1\n"}},
         252, 1, "/dev/vda1"},
        {"unchanged when nothing matches",
         {{"proc/partitions", "major minor  #blocks  name\n\n 8 0 100 sda\n"}},
         7, 7, "/dev/root"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FixtureTree tree;
        for (const auto& [path, text] : c.files) tree.write(path, text);
        tree.write("proc/self/mounts", "/dev/root / ext4 rw 0 0\n");
        tree.write("proc/filesystems", k_filesystems);
        auto parts = disk_partitions(tree.root(), c.major, c.minor);
        // Stops the test here on an empty result, since the next line indexes the vector.
        ASSERT_EQ(parts.size(), 1u);
        EXPECT_EQ(parts[0].device, c.expected);
    }
}

TEST(DiskPartitions, MountTableChoice) {
    // A regular /etc/mtab wins; a dangling link or none at all falls back to
    // /proc/self/mounts; a link into the tree is followed.
    FixtureTree tree{{"proc/filesystems", k_filesystems},
                     {"proc/self/mounts", "/dev/sda1 /from-proc ext4 rw 0 0\n"}};
    EXPECT_EQ(summary(disk_partitions(tree.root(), 0, 0))[0], "/dev/sda1 /from-proc ext4");
    // The target is relative to etc/, so it means proc/self/mounts-other, which does not exist
    // until the write below. The steps of this test share one tree and depend on their order.
    tree.symlink("../proc/self/mounts-other", "etc/mtab");
    EXPECT_EQ(summary(disk_partitions(tree.root(), 0, 0))[0], "/dev/sda1 /from-proc ext4");
    tree.write("proc/self/mounts-other", "/dev/sda1 /via-link ext4 rw 0 0\n");
    EXPECT_EQ(summary(disk_partitions(tree.root(), 0, 0))[0], "/dev/sda1 /via-link ext4");
    tree.remove("etc/mtab");
    // Comment lines and lines with too few fields are skipped without failing the reading.
    tree.write("etc/mtab", "# comment\n/dev/sda1 /from-mtab ext4 rw 0 0\nshort line\n");
    EXPECT_EQ(summary(disk_partitions(tree.root(), 0, 0)),
              std::vector<std::string>{"/dev/sda1 /from-mtab ext4"});
}

TEST(DiskPartitions, MissingMountTableIsAnError) {
    // The filesystem list is present, so the mount table is the one of the two that is absent.
    FixtureTree tree{{"proc/filesystems", k_filesystems}};
    EXPECT_THROW(disk_partitions(tree.root(), 0, 0), std::system_error);
}

TEST(DiskPartitions, LiveHostListsSomethingSane) {
    // Checks just what holds on any machine; an empty list passes too.
    for (const auto& p : disk_partitions()) {
        EXPECT_FALSE(p.device.empty());
        EXPECT_EQ(p.mountpoint.front(), '/');
    }
}

TEST(FindBlockDevice, NothingBelowEmptyRoot) {
    FixtureTree tree;
    EXPECT_FALSE(find_block_device(tree.root(), 8, 1).has_value());
}

}  // namespace
