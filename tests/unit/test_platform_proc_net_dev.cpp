/*
 * Checks the parsing of the interface counter table, from a fixture host and from text built on a
 * fixed header. Each interface yields a name, received bytes and sent bytes; one malformed line
 * makes the whole parse throw.
 */
#include "platform/proc_net_dev.h"

#include <gtest/gtest.h>

#include "fixture_tree.h"

namespace {

using namespace tolvane::platform;

// Eight receive columns come before the eight transmit columns, so of the numbers after the colon
// the first is rx_bytes and the ninth tx_bytes.
const char* k_header =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed\n";

TEST(ProcNetDev, ReadsFixtureHostInFileOrder) {
    auto interfaces = read_net_dev(tolvane::testing::fixture("host_a"));
    ASSERT_EQ(interfaces.size(), 6u);
    EXPECT_EQ(interfaces[1].name, "eth0");
    EXPECT_EQ(interfaces[1].rx_bytes, 1215645u);
    EXPECT_EQ(interfaces[1].tx_bytes, 1782404u);
    // The name runs up to the last colon.
    EXPECT_EQ(interfaces[5].name, "eth0:1");
    EXPECT_EQ(interfaces[5].tx_bytes, 60u);
}

TEST(ProcNetDev, MalformedLinesFailTheReading) {
    const char* bad[] = {
        "eth0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n",         // no colon
        "eth0: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15\n",           // 15 numbers
        "eth0: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17\n",     // 17 numbers
        "eth0: 1 2 3 4 5 6 7 8 x 10 11 12 13 14 15 16\n",        // not a number
        "\n",                                                    // blank line
    };
    for (const char* line : bad) {
        SCOPED_TRACE(line);
        EXPECT_THROW(parse_net_dev(std::string(k_header) + line), std::runtime_error);
    }
    // A header without interfaces and a wholly empty text are both valid and give no entries.
    EXPECT_TRUE(parse_net_dev(k_header).empty());
    EXPECT_TRUE(parse_net_dev("").empty());
}

TEST(ProcNetDev, SixtyFourBitCounters) {
    // The first value is 2^64 - 1, the largest a 64-bit counter holds. The second is one less, a
    // difference that would be lost if the numbers passed through a double.
    auto interfaces = parse_net_dev(std::string(k_header) +
                                    "eth0: 18446744073709551615 0 0 0 0 0 0 0 "
                                    "18446744073709551614 0 0 0 0 0 0 0\n");
    EXPECT_EQ(interfaces.at(0).rx_bytes, 18446744073709551615u);
    EXPECT_EQ(interfaces.at(0).tx_bytes, 18446744073709551614u);
}

}  // namespace
