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

TEST(ConnectionSlots, TheLongestWaitingGivesWayAndNoOtherDoes) {
    ConnectionSlots slots(3);
    std::array<FakeConnection, 3> open;
    for (auto& c : open) ASSERT_TRUE(slots.admit(c));
    // 0 waits, then 1; 2 is being answered.
    slots.start_waiting(open[0]);
    slots.start_waiting(open[1]);

    FakeConnection newcomer;
    ASSERT_TRUE(slots.admit(newcomer));
    EXPECT_TRUE(open[0].evicted);
    EXPECT_FALSE(open[1].evicted);
    EXPECT_EQ(slots.taken(), 3u);

    // The evicted one ending gives back nothing more.
    slots.release(open[0]);
    EXPECT_EQ(slots.taken(), 3u);

    // 1 got its head meanwhile: nothing waits, so nothing is evicted.
    slots.stop_waiting(open[1]);
    FakeConnection refused;
    EXPECT_FALSE(slots.admit(refused));
    EXPECT_FALSE(open[1].evicted || open[2].evicted || newcomer.evicted);

    // A kept-alive connection waits again, behind those already waiting.
    slots.start_waiting(newcomer);
    slots.start_waiting(open[1]);
    FakeConnection next;
    ASSERT_TRUE(slots.admit(next));
    EXPECT_TRUE(newcomer.evicted);
    EXPECT_FALSE(open[1].evicted);

    // A connection that ends frees its slot.
    slots.release(open[2]);
    FakeConnection last;
    EXPECT_TRUE(slots.admit(last));
    EXPECT_FALSE(open[1].evicted);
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
