#pragma once
// Reachability of outside hosts over TCP: an endless probe loop per target
// mark, and a one-off test toward an IPv4-only or IPv6-only host.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "model/monitor_figures.h"

namespace tolvane::model {

inline constexpr std::size_t PING_PACKET_HISTORY_LEN = 100;
// "ipv4": target names resolve to IPv4 addresses; anything else: IPv6.
inline constexpr std::string_view PROBE_PROTOCOL_PREFER = "ipv4";

// One figure per mark.  Each loop writes only its own mark's entry; each
// entry is an atomic replaced whole.  The table itself only grows, under a
// lock, when a loop first writes a new mark.
template <typename T>
class MarkFigures {
public:
    explicit MarkFigures(T initial) {
        for (const char* mark : {"10010", "189", "10086"}) entry(mark).store(initial);
    }
    void store(const std::string& mark, T value) { entry(mark).store(value); }
    std::optional<T> load(const std::string& mark) const {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(mark);
        if (it == entries_.end()) return std::nullopt;
        return it->second->load();
    }

private:
    std::atomic<T>& entry(const std::string& mark) {
        std::lock_guard lock(mutex_);
        auto& slot = entries_[mark];
        if (!slot) slot = std::make_unique<std::atomic<T>>(T{});
        return *slot;
    }
    mutable std::mutex mutex_;
    std::map<std::string, std::unique_ptr<std::atomic<T>>> entries_;
};

// Milliseconds of the last reachable probe, and the lost fraction of the
// remembered probes, per mark.
extern MarkFigures<std::int64_t> pingTime;
extern MarkFigures<double> lostRate;

struct ProbeOptions {
    std::chrono::milliseconds interval = std::chrono::seconds(INTERVAL);
    std::chrono::milliseconds connect_limit = std::chrono::seconds(1);
    std::size_t history_len = PING_PACKET_HISTORY_LEN;
    std::string prefer = std::string(PROBE_PROTOCOL_PREFER);
    MarkFigures<std::int64_t>* ping_time = &pingTime;
    MarkFigures<double>* lost_rate = &lostRate;
    std::stop_token stop;  // ends the loop between cycles
    // Called after each cycle's rate step with the cycle's number (from 1).
    std::function<void(std::size_t cycle)> after_cycle;
};

// Probes host:port about once per interval and keeps pingTime[mark] and
// lostRate[mark].  A refused connection counts as reachable.  Returns only
// when stop is requested; a port outside 0-65535 throws std::invalid_argument.
void _ping_thread(const std::string& host, const std::string& mark, int port,
                  const ProbeOptions& options = {});

// True when a TCP connection to the reachability host of ip_version (4 or
// 6) on port 80 opens within 2 seconds per address; false on any failure.
bool get_network(int ip_version);

}  // namespace tolvane::model
