/*
 * Runs the reachability probe loop and the single TCP connect against loopback sockets whose
 * behaviour the tests control. A listener stands for a host that answers, a port closed just
 * before stands for one that refuses, and a listener with a full queue stands for one that stays
 * silent. ProbeRun drives the loop on the test's own thread: after each cycle a callback records
 * the ping time and the loss rate, and it asks for a stop at the wanted cycle. The tests then
 * compare the recorded history with the expected rate, cycle by cycle.
 */
#include "model/monitor_probe.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "platform/tcp_probe.h"

namespace {

using namespace tolvane::model;
using namespace std::chrono_literals;

// A loopback TCP listener.  With `fill`, its accept queue is filled by one
// connection that is never accepted, so further connects get no answer.
class Listener {
public:
    explicit Listener(int family = AF_INET, bool fill = false) : family_(family) {
        fd_ = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw std::runtime_error("socket");
        sockaddr_storage address{};
        socklen_t length = bind_loopback(fd_, address);
        // On Linux a backlog of 0 still leaves room for one finished connection. The filler below
        // takes that place, so later connects go unanswered and time out instead of being refused.
        if (listen(fd_, fill ? 0 : 128) != 0) throw std::runtime_error("listen");
        // The bind left the port at 0, so the kernel chose a free one. It has to be read back here
        // before port_ or the filler's connect can use it.
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                                        : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
        if (fill) {
            filler_ = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (connect(filler_, reinterpret_cast<sockaddr*>(&address), length) != 0) {
                throw std::runtime_error("filler connect");
            }
        }
    }
    ~Listener() { close_all(); }
    // Setting both descriptors to -1 makes a second call do nothing, so the destructor can follow
    // an explicit close.
    void close_all() {
        if (filler_ >= 0) close(filler_);
        if (fd_ >= 0) close(fd_);
        filler_ = fd_ = -1;
    }
    int port() const { return port_; }

private:
    socklen_t bind_loopback(int fd, sockaddr_storage& address) const {
        if (family_ == AF_INET) {
            auto* in = reinterpret_cast<sockaddr_in*>(&address);
            in->sin_family = AF_INET;
            in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (bind(fd, reinterpret_cast<sockaddr*>(in), sizeof *in) != 0) throw std::runtime_error("bind");
            return sizeof *in;
        }
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
        in6->sin6_family = AF_INET6;
        in6->sin6_addr = in6addr_loopback;
        if (bind(fd, reinterpret_cast<sockaddr*>(in6), sizeof *in6) != 0) throw std::runtime_error("bind");
        return sizeof *in6;
    }
    int family_;
    int fd_ = -1;
    int filler_ = -1;
    int port_ = 0;
};

// The return value is read before the listener is destroyed, so the caller gets a port that was
// free a moment ago and now refuses connects.
int closed_port() {
    Listener listener;
    return listener.port();  // closed again when the listener goes
}

struct ProbeRun {
    MarkFigures<std::int64_t> ping_time{0};
    MarkFigures<double> lost_rate{0.0};
    std::vector<std::optional<double>> rate_after;       // per cycle, index 0 = cycle 1
    std::vector<std::optional<std::int64_t>> ping_after;

    void probe(const std::string& host, int port, std::size_t cycles,
               std::function<void(std::size_t)> extra = {}) {
        std::stop_source stop;
        ProbeOptions options;
        options.interval = 0ms;
        options.connect_limit = 30ms;
        options.ping_time = &ping_time;
        options.lost_rate = &lost_rate;
        options.stop = stop.get_token();
        // The figures are recorded before `extra` runs, so whatever `extra` changes shows up in
        // the next cycle at the earliest. The stop comes last, which leaves exactly `cycles`
        // entries in each vector.
        options.after_cycle = [&](std::size_t cycle) {
            rate_after.push_back(lost_rate.load("m"));
            ping_after.push_back(ping_time.load("m"));
            if (extra) extra(cycle);
            if (cycle == cycles) stop.request_stop();
        };
        _ping_thread(host, "m", port, options);
    }
};

TEST(PingThread, OpenPortIsReachableAndTheRateStartsAtCycle31) {
    Listener listener;
    ProbeRun run;
    run.probe("127.0.0.1", listener.port(), 31);
    ASSERT_EQ(run.rate_after.size(), 31u);
    EXPECT_EQ(run.rate_after[29], std::nullopt);  // a new mark: no entry yet
    EXPECT_EQ(run.rate_after[30], 0.0);
    ASSERT_TRUE(run.ping_after[0].has_value());
    EXPECT_GE(*run.ping_after[0], 0);
    EXPECT_LT(*run.ping_after[0], 1000);
}

// A refusal is still an answer from the host, so it yields a ping time and counts as not lost.
TEST(PingThread, RefusedCountsAsReachable) {
    ProbeRun run;
    run.probe("localhost", closed_port(), 31);
    EXPECT_TRUE(run.ping_after[0].has_value());
    EXPECT_EQ(run.rate_after[30], 0.0);
}

TEST(PingThread, SilentTargetIsLostAndKeepsThePingTime) {
    Listener listener(AF_INET, /*fill=*/true);
    ProbeRun run;
    // 77 is a marker value: finding it unchanged after 32 lost cycles shows that a lost probe does
    // not overwrite the last ping time.
    run.ping_time.store("m", 77);
    run.probe("127.0.0.1", listener.port(), 32);
    EXPECT_EQ(run.ping_after[31], 77);
    EXPECT_EQ(run.rate_after[29], std::nullopt);  // after 30 cycles, all lost
    EXPECT_EQ(run.rate_after[30], 1.0);
    EXPECT_EQ(run.rate_after[31], 1.0);
}

TEST(PingThread, WindowHoldsTheLastHundredOutcomes) {
    // 40 lost probes, then the listener goes away and every probe is refused.
    auto listener = std::make_unique<Listener>(AF_INET, /*fill=*/true);
    int port = listener->port();
    ProbeRun run;
    run.probe("127.0.0.1", port, 141, [&](std::size_t cycle) {
        if (cycle == 40) listener.reset();
    });
    // Cycles 1 to 40 are lost. Cycle 50 gives 40 of 50 and cycle 100 gives 40 of 100. At cycle 120
    // the window covers cycles 21 to 120, which leaves 20 losses, and at cycle 140 it covers 41 to
    // 140, which leaves none.
    EXPECT_DOUBLE_EQ(*run.rate_after[30], 31.0 / 31.0);
    EXPECT_DOUBLE_EQ(*run.rate_after[49], 40.0 / 50.0);
    EXPECT_DOUBLE_EQ(*run.rate_after[99], 40.0 / 100.0);
    EXPECT_DOUBLE_EQ(*run.rate_after[119], 20.0 / 100.0);
    EXPECT_DOUBLE_EQ(*run.rate_after[139], 0.0);
    EXPECT_DOUBLE_EQ(*run.rate_after[140], 0.0);
}

TEST(PingThread, Ipv6AddressTextIsUsedUnresolved) {
    std::unique_ptr<Listener> listener;
    try {
        listener = std::make_unique<Listener>(AF_INET6);
    } catch (const std::exception&) {
        GTEST_SKIP() << "no IPv6 loopback";
    }
    ProbeRun run;
    run.probe("::1", listener->port(), 1);  // the preferred family is IPv4
    EXPECT_TRUE(run.ping_after[0].has_value());
}

TEST(PingThread, BadPortEndsTheLoop) {
    // The default options bring no stop request from this test, so only the exception for a port
    // above 65535 ends the call.
    EXPECT_THROW(_ping_thread("127.0.0.1", "m", 70000, {}), std::invalid_argument);
}

// The shared figures hold 0 for these marks from the start, unlike ProbeRun's own figures, where a
// new mark has no rate until cycle 31.
TEST(PingThread, InitialMarks) {
    for (const char* mark : {"10010", "189", "10086"}) {
        EXPECT_EQ(pingTime.load(mark), 0);
        EXPECT_EQ(lostRate.load(mark), 0.0);
    }
}

TEST(TcpConnectOnce, Outcomes) {
    Listener open;
    EXPECT_TRUE(tolvane::platform::tcp_connect_once("127.0.0.1", open.port(), 500ms).connected);
    auto refused = tolvane::platform::tcp_connect_once("127.0.0.1", closed_port(), 500ms);
    EXPECT_FALSE(refused.connected);
    EXPECT_EQ(refused.error, ECONNREFUSED);
    Listener silent(AF_INET, true);
    auto start = std::chrono::steady_clock::now();
    auto lost = tolvane::platform::tcp_connect_once("127.0.0.1", silent.port(), 50ms);
    // The timeout has its own error value, apart from the refusal above. The bound of 1 s is
    // loose, but it shows that the 50 ms limit was used and not the system's much longer connect
    // timeout.
    EXPECT_EQ(lost.error, ETIMEDOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_TRUE(tolvane::platform::tcp_connect_once("bad name with blanks", 80, 50ms).unresolved);
}

TEST(GetNetwork, UnknownVersionIsFalse) {
    EXPECT_FALSE(get_network(5));
    EXPECT_FALSE(get_network(0));
}

}  // namespace
