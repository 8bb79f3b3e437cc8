#pragma once
// The two sampling loops that keep netSpeed and diskIO current, and the
// start-up hook that runs them on threads of their own.
#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "model/monitor_figures.h"

namespace tolvane::model {

struct LoopOptions {
    std::string root = "/";
    std::chrono::milliseconds interval = std::chrono::seconds(INTERVAL);
    NetSpeedFigures* net = &netSpeed;
    DiskIoFigures* disk = &diskIO;
    WrapCorrection* correction = nullptr;  // nullptr: the process-wide one
    std::stop_token stop;                  // ends the loop between cycles
};

// Steps of one network-rate cycle after its reading: diff and clock first,
// then the rates (throws on a diff of exactly 0, leaving the rates and the
// totals as they were), then the totals.
void net_speed_update(NetSpeedFigures& figures, std::uint64_t avgrx, std::uint64_t avgtx,
                      double now_clock);

// Network receive and send rates into netSpeed, one cycle per interval.
// Returns only when stop is requested; errors pass to the caller.
void _net_speed(const LoopOptions& options = {});

// One disk-I/O cycle: reading, pause, reading, then read and write of diskIO.
void disk_io_cycle(const LoopOptions& options);
// Bytes read and written per window into diskIO, cycle after cycle.
void _disk_io(const LoopOptions& options = {});

// Runs body again and again: when it ends with an error, a warning record is
// written (once per distinct message) and body is started again after
// `pause`.  Returns when stop is requested.
void run_restarting(std::string_view name, const std::function<void()>& body,
                    std::chrono::milliseconds pause, std::stop_token stop);

// Starts _net_speed and _disk_io, each on a background thread of its own,
// restarted after an error.  Called once by start-up right before serving;
// further calls do nothing.
void start_sampling_loops();

// Sleeps `duration`, waking early when stop is requested; false then.
bool sleep_unless_stopped(std::chrono::milliseconds duration, const std::stop_token& stop);

}  // namespace tolvane::model
