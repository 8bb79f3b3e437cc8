#pragma once
// Background threads of the agent.  They start with every signal blocked, so
// an interrupt (Ctrl+C) is always taken by the server's own thread and never
// lands in a sampling loop or a restart thread.
#include <signal.h>

#include <thread>
#include <utility>

namespace tolvane::platform {

template <typename F>
std::thread start_background_thread(F&& body) {
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    std::thread thread(std::forward<F>(body));
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return thread;
}

}  // namespace tolvane::platform
