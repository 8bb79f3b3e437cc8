#pragma once
// Ctrl+C before the server runs: start-up fails as any start-up failure does,
// with the trace on standard error and exit status 1, instead of the process
// dying by the signal without a word.
#include <csignal>

namespace tolvane::app {

// What an interrupt writes to standard error, at start-up and while serving.
inline constexpr char k_interrupt_trace[] = "Traceback (most recent call last):\nKeyboardInterrupt\n";

// From now until the server installs its own handler, SIGINT writes the
// interrupt's trace and ends the process with status 1.  An agent started
// with SIGINT ignored keeps ignoring it.
void end_start_up_on_interrupt();

// Holds SIGINT back while it lives, so that a file write in progress is
// finished (the in-place rewrite of config.ini cannot be cut halfway); a
// SIGINT that came meanwhile takes effect when the holder goes.
class InterruptHeld {
public:
    InterruptHeld();
    ~InterruptHeld();
    InterruptHeld(const InterruptHeld&) = delete;
    InterruptHeld& operator=(const InterruptHeld&) = delete;

private:
    sigset_t previous_;
};

}  // namespace tolvane::app
