/*
 * Runs two samplers that subtract successive counter totals and publish the results in shared
 * atomics. The network sampler keeps its previous totals and clock in the figures themselves, so a
 * restart carries on from them; the disk sampler takes two readings per cycle and carries nothing
 * over. Errors leave the samplers as exceptions, and a wrapper logs them, pauses and starts the
 * sampler again. Stopping is cooperative: the token is checked between cycles and cuts pauses
 * short.
 */
#include "model/monitor_loops.h"

#include <time.h>

#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "platform/log.h"
#include "platform/quoting_error.h"
#include "platform/threads.h"

namespace tolvane::model {
namespace {

// CLOCK_REALTIME can be set back, so the difference between two results may be zero or negative.
double wall_clock_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::int64_t rate(std::uint64_t total, std::uint64_t previous, double diff) {
    // The 128-bit difference keeps its sign when a total has fallen: 1000 after 4000 over 2
    // seconds gives -1500.
    double quotient =
        static_cast<double>(static_cast<__int128>(total) - static_cast<__int128>(previous)) / diff;
    // Converting a double outside the int64 range is undefined behaviour, so such quotients are
    // clamped first; 2^63 itself is already one too large.
    constexpr double limit = 9223372036854775808.0;  // 2^63, exact
    if (quotient >= limit) return std::numeric_limits<std::int64_t>::max();
    if (quotient <= -limit) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(quotient);
}

}  // namespace

bool sleep_unless_stopped(std::chrono::milliseconds duration, const std::stop_token& stop) {
    if (!stop.stop_possible()) {
        std::this_thread::sleep_for(duration);
        return true;
    }
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    // The predicate is constantly false, so spurious wake-ups do not end the wait; only the
    // timeout or a stop does, and the second test tells the two apart.
    return !wake.wait_for(lock, stop, duration, [] { return false; }) && !stop.stop_requested();
}

void net_speed_update(NetSpeedFigures& figures, std::uint64_t avgrx, std::uint64_t avgtx,
                      double now_clock) {
    // With fresh figures the clock and totals are 0, so the first rates are the whole totals
    // spread over the time since the epoch.
    const double diff = now_clock - figures.clock.load();
    figures.diff.store(diff);
    figures.clock.store(now_clock);
    if (diff == 0.0) {
        throw std::runtime_error("division by zero: two network readings at the same wall-clock time");
    }
    figures.netrx.store(rate(avgrx, figures.avgrx.load(), diff));
    figures.nettx.store(rate(avgtx, figures.avgtx.load(), diff));
    figures.avgrx.store(avgrx);
    figures.avgtx.store(avgtx);
}

void _net_speed(const LoopOptions& options) {
    while (!options.stop.stop_requested()) {
        auto interfaces = options.correction != nullptr
                              ? interface_reading(options.root, *options.correction)
                              : interface_reading(options.root);
        auto [avgrx, avgtx] = counted_totals(interfaces);
        net_speed_update(*options.net, avgrx, avgtx, wall_clock_seconds());
        if (!sleep_unless_stopped(options.interval, options.stop)) return;
    }
}

void disk_io_cycle(const LoopOptions& options) {
    auto reading = [&] {
        return options.correction != nullptr ? disk_reading(options.root, *options.correction)
                                             : disk_reading(options.root);
    };
    auto before = reading();
    // A stop during the window leaves the previous window's figures standing.
    if (!sleep_unless_stopped(options.interval, options.stop)) return;
    auto after = reading();
    if (!before || !after) throw std::runtime_error("no disk device to count");
    // Differences of unsigned totals, taken modulo 2^64 and read as signed:
    // a disk that left the listing makes the figure negative.
    options.disk->read.store(static_cast<std::int64_t>(after->first - before->first));
    // With 5000 bytes before and 2000 after, the difference wraps to 2^64 - 3000 and reads as
    // -3000.
    options.disk->write.store(static_cast<std::int64_t>(after->second - before->second));
}

void _disk_io(const LoopOptions& options) {
    while (!options.stop.stop_requested()) disk_io_cycle(options);
}

void run_restarting(std::string_view name, const std::function<void()>& body,
                    std::chrono::milliseconds pause, std::stop_token stop) {
    std::set<std::string> reported;
    while (!stop.stop_requested()) {
        std::string message;
        try {
            body();
        } catch (const std::exception& e) {
            // The error may quote what the host or a command gave.
            message = std::string(name) + " stopped: " + platform::error_text(e);
        } catch (...) {
            message = std::string(name) + " stopped: unknown error";
        }
        if (stop.stop_requested()) return;
        // A body that returns without an error is reported and restarted too.
        if (message.empty()) message = std::string(name) + " stopped";
        // A loop that keeps failing the same way writes one record, not one
        // per second; the set stays small because the messages repeat.
        if (reported.size() < 64 && reported.insert(message).second) {
            platform::log_record(platform::Level::Warning, "monitor", message);
        }
        if (!sleep_unless_stopped(pause, stop)) return;
    }
}

void start_sampling_loops() {
    static std::once_flag started;
    std::call_once(started, [] {
        const auto pause = std::chrono::milliseconds(std::chrono::seconds(INTERVAL));
        // The empty stop token lets both loops run until the process ends; pause is captured by
        // value because the threads outlive this call.
        platform::start_background_thread([pause] {
            run_restarting("_net_speed", [] { _net_speed(); }, pause, {});
        }).detach();
        platform::start_background_thread([pause] {
            run_restarting("_disk_io", [] { _disk_io(); }, pause, {});
        }).detach();
    });
}

}  // namespace tolvane::model
