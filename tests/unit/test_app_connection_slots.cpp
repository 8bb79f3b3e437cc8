#include "app/connection_slots.h"
#include "app/server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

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

TEST(ConnectionSlots, ACrowdSpreadOverAddressesGivesWayOldestFirst) {
    // One connection from each address: the newcomer from yet another
    // address takes the oldest one's slot, and is not the next to go.
    ConnectionSlots slots(3);
    FakeConnection first, second, third;
    ASSERT_TRUE(slots.admit(first, "10.0.0.1"));
    ASSERT_TRUE(slots.admit(second, "10.0.0.2"));
    ASSERT_TRUE(slots.admit(third, "10.0.0.3"));
    FakeConnection newcomer, next;
    ASSERT_TRUE(slots.admit(newcomer, "10.0.0.4"));
    EXPECT_TRUE(first.evicted);
    slots.release(first);
    ASSERT_TRUE(slots.admit(next, "10.0.0.5"));
    EXPECT_TRUE(second.evicted);
    EXPECT_FALSE(newcomer.evicted || third.evicted);
    for (FakeConnection* c : {&second, &third, &newcomer, &next}) slots.release(*c);
}

// Random traffic from a few peers against a plain model of the rules: every
// eviction takes the longest-exposed connection of a peer with the most
// exposed ones (the oldest of them all among such peers), and the count of
// slots taken always matches.
TEST(ConnectionSlots, EvictionsFollowTheRulesUnderRandomTraffic) {
    struct Tracked : FakeConnection {
        std::string peer;
        bool open = true;
        bool exposed = true;
        int exposed_at = 0;
    };
    constexpr std::size_t k_capacity = 8;
    ConnectionSlots slots(k_capacity);
    std::vector<std::unique_ptr<Tracked>> all;
    std::map<std::string, std::deque<Tracked*>> exposed;  // the model
    std::mt19937 random(7);
    const std::string peers[] = {"10.0.0.1", "10.0.0.2", "10.0.0.3"};
    int exposures = 0;

    auto open_ones = [&] {
        std::vector<Tracked*> open;
        for (auto& c : all)
            if (c->open) open.push_back(c.get());
        return open;
    };
    auto unexpose = [&](Tracked* c) {
        auto& queue = exposed[c->peer];
        queue.erase(std::find(queue.begin(), queue.end(), c));
        c->exposed = false;
    };

    for (int step = 0; step < 20000; ++step) {
        const auto open = open_ones();
        const int action = static_cast<int>(random() % 4);
        if (action == 0 || open.empty()) {
            auto c = std::make_unique<Tracked>();
            c->peer = peers[random() % 3];
            std::size_t most = 0;
            for (auto& [peer, queue] : exposed) most = std::max(most, queue.size());
            const bool full = open.size() == k_capacity;
            ASSERT_EQ(slots.admit(*c, c->peer), !full || most > 0);
            if (full && most > 0) {
                Tracked* victim = open_ones()[0];
                for (Tracked* o : open)
                    if (o->evicted) victim = o;
                ASSERT_TRUE(victim->evicted);
                ASSERT_EQ(exposed[victim->peer].size(), most);
                ASSERT_EQ(exposed[victim->peer].front(), victim);
                // Among peers holding as many, the longest exposed of them all.
                for (auto& [peer, queue] : exposed) {
                    if (queue.size() == most) {
                        ASSERT_LE(victim->exposed_at, queue.front()->exposed_at);
                    }
                }
                unexpose(victim);
                victim->open = false;
                slots.release(*victim);
            }
            c->exposed_at = exposures++;
            if (!full || most > 0) exposed[c->peer].push_back(c.get());
            c->open = !full || most > 0;
            all.push_back(std::move(c));
        } else {
            Tracked* c = open[random() % open.size()];
            if (action == 1 && c->exposed) {
                slots.protect(*c);
                unexpose(c);
            } else if (action == 2 && !c->exposed) {
                slots.expose(*c);
                exposed[c->peer].push_back(c);
                c->exposed = true;
                c->exposed_at = exposures++;
            } else if (action == 3) {
                if (c->exposed) unexpose(c);
                slots.release(*c);
                c->open = false;
            }
        }
        ASSERT_EQ(slots.taken(), open_ones().size());
        for (auto& c : all) ASSERT_FALSE(c->evicted && c->open);
    }
    for (auto& c : all)
        if (c->open) slots.release(*c);
    // Every address is forgotten once it holds no connection.
    EXPECT_EQ(slots.taken(), 0u);
    EXPECT_EQ(slots.peers(), 0u);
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
