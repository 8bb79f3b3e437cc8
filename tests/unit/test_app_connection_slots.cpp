#include "app/connection_slots.h"
#include "app/server.h"

#include <gtest/gtest.h>

#include <array>

using namespace tolvane::app;

namespace {

struct FakeConnection : ConnectionSlots::Holder {
    void evict() override { evicted = true; }
    bool evicted = false;
};

}  // namespace

TEST(ConnectionSlots, OnlyASignedRequestKeepsItsSlot) {
    ConnectionSlots slots(3);
    std::array<FakeConnection, 3> open;
    for (auto& c : open) ASSERT_TRUE(slots.admit(c, "10.0.0.1"));
    // 0 serves a signed request; 1 and 2 are exposed, 1 the longest.
    slots.protect(open[0]);

    FakeConnection newcomer;
    ASSERT_TRUE(slots.admit(newcomer, "10.0.0.1"));
    EXPECT_FALSE(open[0].evicted);
    EXPECT_TRUE(open[1].evicted);
    EXPECT_EQ(slots.taken(), 3u);

    // The evicted one ending gives back nothing more.
    slots.release(open[1]);
    EXPECT_EQ(slots.taken(), 3u);
    EXPECT_EQ(slots.released(), 1u);

    // Every slot serves a signed request: the next connection is refused.
    slots.protect(open[2]);
    slots.protect(newcomer);
    FakeConnection refused;
    EXPECT_FALSE(slots.admit(refused, "10.0.0.1"));
    EXPECT_FALSE(open[0].evicted || open[2].evicted || newcomer.evicted);

    // Exposed again after their answers, in that order: the first gives way first.
    slots.expose(newcomer);
    slots.expose(open[0]);
    FakeConnection next;
    ASSERT_TRUE(slots.admit(next, "10.0.0.1"));
    EXPECT_TRUE(newcomer.evicted);
    EXPECT_FALSE(open[0].evicted);

    // A connection that ends frees its slot without evicting anyone.
    slots.release(open[2]);
    FakeConnection last;
    EXPECT_TRUE(slots.admit(last, "10.0.0.1"));
    EXPECT_FALSE(open[0].evicted || next.evicted);
}

TEST(ConnectionSlots, TheSlotComesFromThePeerHoldingTheMost) {
    ConnectionSlots slots(4);
    FakeConnection quiet, flood1, flood2, flood3;
    // The quiet peer's connection is the oldest, yet the flooding peer gives way.
    ASSERT_TRUE(slots.admit(quiet, "10.0.0.2"));
    ASSERT_TRUE(slots.admit(flood1, "10.0.0.1"));
    ASSERT_TRUE(slots.admit(flood2, "10.0.0.1"));
    ASSERT_TRUE(slots.admit(flood3, "10.0.0.1"));

    FakeConnection again1, again2;
    ASSERT_TRUE(slots.admit(again1, "10.0.0.1"));
    EXPECT_TRUE(flood1.evicted);
    slots.release(flood1);
    ASSERT_TRUE(slots.admit(again2, "10.0.0.1"));
    EXPECT_TRUE(flood2.evicted);
    EXPECT_FALSE(quiet.evicted);

    // Connections serving signed requests do not count toward their peer:
    // with the flood's protected, the quiet peer holds the most exposed.
    slots.protect(flood3);
    slots.protect(again1);
    slots.protect(again2);
    FakeConnection other;
    ASSERT_TRUE(slots.admit(other, "10.0.0.3"));
    EXPECT_TRUE(quiet.evicted);
}

TEST(ConnectionSlots, CapLeavesTheDescriptorReserve) {
    struct Case {
        std::uint64_t descriptors;
        int cap;
    } cases[] = {
        {1024, 960}, {1088, 1024}, {1u << 20, 1024}, {129, 65}, {128, 64}, {16, 8}, {1, 1},
    };
    for (const auto& c : cases) EXPECT_EQ(connection_cap(c.descriptors), c.cap) << c.descriptors;
}
