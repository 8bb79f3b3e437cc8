/*
 * Measures whether outside hosts answer a TCP connect. The probe loop resolves its target, times
 * one connect, records hit or miss in a sliding window and publishes latency and loss under its
 * mark, then sleeps until the next cycle or a stop. The one-off test makes a single call and turns
 * its failures into false.
 */
#include "model/monitor_probe.h"

#include <sys/socket.h>

#include <cerrno>
#include <deque>
#include <stdexcept>

#include "model/monitor_loops.h"
#include "platform/settings.h"
#include "platform/tcp_probe.h"

namespace tolvane::model {

MarkFigures<std::int64_t> pingTime(0);
MarkFigures<double> lostRate(0.0);

namespace {

std::int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
    std::chrono::duration<double, std::milli> taken = std::chrono::steady_clock::now() - since;
    return static_cast<std::int64_t>(taken.count());
}

}  // namespace

void _ping_thread(const std::string& host, const std::string& mark, int port,
                  const ProbeOptions& options) {
    if (port < 0 || port > 65535) {
        throw std::invalid_argument("port must be 0-65535, got " + std::to_string(port));
    }
    const std::size_t capacity = options.history_len;
    std::deque<int> packet_queue;
    // Kept equal to the number of zeros in packet_queue, so the loss rate needs no recount.
    std::size_t lostPacket = 0;
    for (std::size_t cycle = 1; !options.stop.stop_requested(); ++cycle) {
        // Resolved afresh every cycle so a changed address is picked up.
        std::string IP = host;
        // A host containing a colon is used as it stands; a name that does not resolve is also
        // passed on unchanged.
        if (host.find(':') == std::string::npos) {
            int family = options.prefer == "ipv4" ? AF_INET : AF_INET6;
            if (auto address = platform::resolve_first_address(host, family)) IP = *address;
        }

        // Making room before the push keeps the window at capacity or below; a capacity of 0 turns
        // eviction off.
        if (capacity > 0 && packet_queue.size() >= capacity) {
            if (packet_queue.front() == 0) --lostPacket;
            packet_queue.pop_front();
        }

        // Started after the lookup above, so that time is not part of the latency.
        const auto b = std::chrono::steady_clock::now();
        platform::ConnectResult result = platform::tcp_connect_once(IP, port, options.connect_limit);
        if (result.connected || result.error == ECONNREFUSED) {
            // A refusal is an answer from the target, so it counts as reachable.
            options.ping_time->store(mark, elapsed_ms(b));
            packet_queue.push_back(1);
        } else {
            ++lostPacket;
            packet_queue.push_back(0);
        }

        // The rate is first stored at the 31st remembered probe; 4 lost out of 40 gives 0.1.
        if (packet_queue.size() > 30) {
            options.lost_rate->store(mark, static_cast<double>(lostPacket) /
                                               static_cast<double>(packet_queue.size()));
        }
        if (options.after_cycle) options.after_cycle(cycle);
        if (!sleep_unless_stopped(options.interval, options.stop)) return;
    }
}

bool get_network(int ip_version) {
    std::string host;
    if (ip_version == 4) {
        host = platform::settings().reach_ipv4_host;
    } else if (ip_version == 6) {
        host = platform::settings().reach_ipv6_host;
    } else {
        return false;
    }
    try {
        return platform::tcp_connect_once(host, 80, std::chrono::seconds(2)).connected;
    } catch (...) {
        return false;
    }
}

}  // namespace tolvane::model
