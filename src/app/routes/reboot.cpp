/*
 * Answers /reboot at once and leaves the restart to a detached background thread. The success
 * answer therefore says only that the thread was started; a restart that fails later shows up on
 * standard error alone.
 */
#include "app/routes/handlers.h"
#include "model/version.h"
#include "platform/threads.h"
#include "platform/type_name.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <string>
#include <typeinfo>

namespace tolvane::app {
namespace {

std::atomic<unsigned> g_thread_count{0};

// The failure ends only this thread: one report on standard error, written
// in a single call so that it never interleaves with other output.
void report_failure(const std::string& thread_name, const std::string& type, const std::string& what) {
    const std::string report = "Exception in thread " + thread_name +
                               ":\nTraceback (most recent call last):\n" + type + ": " + what + "\n";
    std::size_t done = 0;
    // write may take only part of the text, so the loop goes on from there; an error drops the
    // rest.
    while (done < report.size()) {
        const ssize_t n = ::write(STDERR_FILENO, report.data() + done, report.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
}

void run_restart(const std::string& thread_name) {
    // An exception leaving a thread's function would normally end the whole process, so both kinds
    // are caught here.
    try {
        model::restart();
    } catch (const std::exception& error) {
        report_failure(thread_name, platform::readable_type_name(typeid(error)), error.what());
    } catch (...) {
        report_failure(thread_name, "Exception", "unknown error");
    }
}

}  // namespace

Response reboot(const Request&) {
    // The atomic increment gives concurrent requests different names, starting with Thread-1.
    const std::string thread_name = "Thread-" + std::to_string(++g_thread_count);
    // The name is captured by copy because the thread can outlive this call.
    platform::start_background_thread([thread_name] { run_restart(thread_name); }).detach();
    return json_response({{"code", 1}, {"message", "success"}});
}

}  // namespace tolvane::app
