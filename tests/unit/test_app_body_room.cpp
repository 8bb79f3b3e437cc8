#include "app/body_room.h"
#include "app/limits.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace tolvane::app;

namespace {

struct CountingWaiter : BodyRoom::Waiter {
    void wake() override { ++woken; }
    int woken = 0;
};

}  // namespace

TEST(BodyRoom, BodiesFitInTheTotalAndPerPeer) {
    struct Step {
        const char* peer;
        std::size_t bytes;
        bool fits;
    };
    // 10 in all, 6 per peer.
    const std::vector<Step> steps = {
        {"a", 6, true},  {"a", 1, false},  // a's own budget is full
        {"b", 4, true},  {"b", 1, false},  // the total is full, b has room of its own
        {"c", 1, false},                   // so has c
    };
    BodyRoom room(10, 6);
    for (const auto& step : steps) {
        SCOPED_TRACE(std::string(step.peer) + " " + std::to_string(step.bytes));
        EXPECT_EQ(room.try_take(step.peer, step.bytes), step.fits);
    }
    EXPECT_EQ(room.taken(), 10u);
    room.give_back("a", 6);
    EXPECT_TRUE(room.try_take("c", 6));
    EXPECT_FALSE(room.try_take("b", 1));
}

TEST(BodyRoom, RoomGivenBackWakesEveryWaiterOnceAndForgetsEmptyPeers) {
    BodyRoom room(10, 10);
    ASSERT_TRUE(room.try_take("a", 10));
    CountingWaiter first, second, gone;
    room.wait(first);
    room.wait(second);
    room.wait(first);  // already waiting: woken once all the same
    {
        CountingWaiter dropped;
        room.wait(dropped);  // a connection that ends while it waits
    }
    room.wait(gone);
    BodyRoom::stop_waiting(gone);
    EXPECT_EQ(room.peers(), 1u);

    room.give_back("a", 10);
    EXPECT_EQ(first.woken, 1);
    EXPECT_EQ(second.woken, 1);
    EXPECT_EQ(gone.woken, 0);
    EXPECT_EQ(room.peers(), 0u);
    EXPECT_EQ(room.taken(), 0u);

    // Woken waiters wait again only if they ask to.
    ASSERT_TRUE(room.try_take("a", 1));
    room.give_back("a", 1);
    EXPECT_EQ(first.woken, 1);
}

TEST(BodyRoom, ABodyCostsWhatReadingItMayHold) {
    EXPECT_EQ(BodyRoom::cost_of(100), 100 + k_header_limit);
    EXPECT_EQ(BodyRoom::cost_of(k_body_limit), k_body_limit + k_header_limit);
    // A chunked body's text grows by doubling toward the limit.
    EXPECT_EQ(BodyRoom::cost_of(std::nullopt), 2 * k_body_limit + k_header_limit);
    // Seven whole bodies from one address at once, and never more than the total.
    EXPECT_EQ(k_body_room_per_peer / BodyRoom::cost_of(k_body_limit), 7u);
    EXPECT_GE(k_body_room_total, 4 * k_body_room_per_peer);
}
