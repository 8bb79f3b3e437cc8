#include "app/startup_interrupt.h"

#include <pthread.h>
#include <unistd.h>

namespace tolvane::app {
namespace {

// Only async-signal-safe calls: the interrupt may come in the middle of
// anything, a libcurl transfer included.  Nothing is left to clean up that
// the exit does not: config.ini is replaced whole or held (InterruptHeld).
extern "C" void on_start_up_interrupt(int) {
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, k_interrupt_trace, sizeof k_interrupt_trace - 1);
    ::_exit(1);
}

}  // namespace

void end_start_up_on_interrupt() {
    struct sigaction current {};
    if (::sigaction(SIGINT, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) return;
    struct sigaction action {};
    action.sa_handler = on_start_up_interrupt;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
}

InterruptHeld::InterruptHeld() {
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    pthread_sigmask(SIG_BLOCK, &interrupt, &previous_);
}

InterruptHeld::~InterruptHeld() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

}  // namespace tolvane::app
