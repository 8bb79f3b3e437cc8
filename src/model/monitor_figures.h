#pragma once
// The monitoring module's shared figures and the two counter readings behind
// them.  The sampling loops write the figures on threads of their own while
// the server thread reads them, so every entry is an atomic replaced whole;
// a reader may still see entries of two different passes of a loop.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/proc_net_dev.h"

namespace tolvane::model {

// Seconds: the CPU sample and the pause of every loop.
inline constexpr int INTERVAL = 1;

// An interface whose name contains any of these is not counted (a substring
// test: "wlo1" is left out because of "lo").
inline constexpr std::array<std::string_view, 8> k_excluded_interface_fragments = {
    "lo", "tun", "docker", "veth", "br-", "vmbr", "vnet", "kube"};

bool interface_excluded(std::string_view name);

// A rate that reads as the float 0.0 until its loop first writes it and as
// that integer afterwards.  The "written" flag only ever goes from false to
// true after the value is stored, so a reader never pairs the flag with a
// value that was not meant.
class RateFigure {
public:
    void store(std::int64_t value) {
        value_.store(value, std::memory_order_relaxed);
        written_.store(true, std::memory_order_release);
    }
    // 0.0 (a JSON float) before the first write, the integer afterwards.
    nlohmann::json load_json() const;
    std::optional<std::int64_t> load() const;

private:
    std::atomic<std::int64_t> value_{0};
    std::atomic<bool> written_{false};
};

struct NetSpeedFigures {
    RateFigure netrx;                 // received bytes per second
    RateFigure nettx;                 // sent bytes per second
    std::atomic<double> clock{0.0};   // wall-clock time of the last reading
    std::atomic<double> diff{0.0};    // seconds between the last two readings
    std::atomic<std::uint64_t> avgrx{0};  // received-byte total at the last reading
    std::atomic<std::uint64_t> avgtx{0};  // sent-byte total at the last reading
};

struct DiskIoFigures {
    std::atomic<std::int64_t> read{0};   // bytes read during the last window
    std::atomic<std::int64_t> write{0};  // bytes written during the last window
};

// One of each per process.
extern NetSpeedFigures netSpeed;
extern DiskIoFigures diskIO;

// Keeps counters from going down while their source stays listed: when a raw
// value drops below the previous raw value, the previous value is added to
// that counter's correction.  A name that leaves the listing loses its
// memory.  Safe to call from several threads.
class WrapCorrection {
public:
    using Counters = std::array<std::uint64_t, 2>;
    using Reading = std::vector<std::pair<std::string, Counters>>;

    // Takes a raw reading with `take_reading` and corrects it, both under one
    // lock: a reading taken before another but corrected after it would look
    // like a wrap and add a whole counter to the correction for good.  When
    // `take_reading` throws, the memory stays as it was.
    Reading read_corrected(const std::function<Reading()>& take_reading);

private:
    struct Memory {
        Counters previous{};
        Counters correction{};
    };
    Reading apply(const Reading& raw);  // with mutex_ held

    std::mutex mutex_;
    std::map<std::string, Memory> memory_;
};

// One read of /proc/net/dev with the process-wide wrap correction (shared by
// liuliang and the network-rate loop), or with the one given.
std::vector<platform::InterfaceBytes> interface_reading(const std::string& root = "/");
std::vector<platform::InterfaceBytes> interface_reading(const std::string& root,
                                                        WrapCorrection& correction);

// Received and sent byte totals of the interfaces that are not excluded.
std::pair<std::uint64_t, std::uint64_t> counted_totals(
    const std::vector<platform::InterfaceBytes>& interfaces);

// Read and written bytes summed over the devices that /sys/block lists, each
// wrap-corrected first; nullopt when no device counts.  Throws when the
// counters cannot be read.
std::optional<std::pair<std::uint64_t, std::uint64_t>> disk_reading(const std::string& root = "/");
std::optional<std::pair<std::uint64_t, std::uint64_t>> disk_reading(const std::string& root,
                                                                    WrapCorrection& correction);

}  // namespace tolvane::model
