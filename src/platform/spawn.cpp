#include "platform/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <system_error>

namespace tolvane::platform {
namespace {

[[noreturn]] void throw_errno(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

// Closes every descriptor from 3 up, except `keep`.  Runs in the child after
// vfork, so it makes system calls only.
void close_other_descriptors(int keep) {
    bool done = true;
#ifdef SYS_close_range
    if (keep > 3 && syscall(SYS_close_range, 3U, static_cast<unsigned>(keep - 1), 0U) != 0) done = false;
    if (done && syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0U, 0U) != 0) done = false;
#else
    done = false;
#endif
    if (done) return;
    long max_fd = sysconf(_SC_OPEN_MAX);
    if (max_fd < 0 || max_fd > 65536) max_fd = 65536;
    for (int fd = 3; fd < max_fd; ++fd) {
        if (fd != keep) close(fd);
    }
}

// The signal state the agent was started with.  Taken while static objects
// are built, before main runs, so what the agent changes later (SIGPIPE
// ignored, SIGINT caught) is never mistaken for it.
struct StartSignals {
    sigset_t ignored;
    sigset_t mask;
};

StartSignals read_start_signals() {
    StartSignals start{};
    sigemptyset(&start.ignored);
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction current {};
        if (sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
            sigaddset(&start.ignored, sig);
        }
    }
    pthread_sigmask(SIG_SETMASK, nullptr, &start.mask);
    return start;
}

const StartSignals g_start_signals = read_start_signals();

// Gives the child the dispositions the agent was started with: a signal that
// was ignored then (SIGHUP under nohup, say) stays ignored, every other one
// is back at its default action.  SIGPIPE always gets its default action: the
// agent ignores it for itself, and programs expect to die of it.  Runs in the
// child after vfork, so it makes system calls only.
void restore_start_dispositions() {
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        struct sigaction action {};
        const bool keep_ignored = sig != SIGPIPE && sigismember(&g_start_signals.ignored, sig) == 1;
        action.sa_handler = keep_ignored ? SIG_IGN : SIG_DFL;
        sigemptyset(&action.sa_mask);
        sigaction(sig, &action, nullptr);
    }
}

[[noreturn]] void throw_cannot_start(int error, const std::string& program) {
    throw_errno(error, "cannot start '" + program + "'");
}

}  // namespace

std::string find_on_path(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string_view dir = std::string_view(dirs).substr(start, end - start);
        std::string candidate(dir.empty() ? std::string_view(".") : dir);
        candidate += '/';
        candidate += name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return {};
}

Child spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
    if (argv.empty()) throw_errno(EINVAL, "spawn: empty argument list");
    std::string program = find_on_path(argv[0]);
    if (program.empty()) throw_cannot_start(ENOENT, argv[0]);

    // Everything the child needs is built before vfork: after it the child
    // makes system calls only (it borrows the agent's memory, and loop
    // threads may hold locks).
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    int out[2] = {-1, -1};
    if (options.output != ChildOutput::Inherit && pipe2(out, O_CLOEXEC) != 0) throw_errno(errno, "pipe");
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        int error = errno;
        if (out[0] >= 0) { close(out[0]); close(out[1]); }
        throw_errno(error, "pipe");
    }

    // vfork rather than fork: the child borrows the agent's memory until it
    // execs instead of getting a copy of its page tables, which made every
    // command cost about a millisecond more.  All signals stay blocked in
    // the child until no handler of the agent is left in place, so none can
    // run on the borrowed memory.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    pid_t pid = vfork();
    int vfork_error = errno;
    if (pid != 0) pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0) {
        int error = vfork_error;
        if (out[0] >= 0) { close(out[0]); close(out[1]); }
        close(report[0]);
        close(report[1]);
        throw_errno(error, "vfork");
    }
    if (pid == 0) {
        restore_start_dispositions();
        if (out[1] >= 0) {
            dup2(out[1], STDOUT_FILENO);
            if (options.output == ChildOutput::PipeWithStderr) dup2(out[1], STDERR_FILENO);
        }
        if (options.discard_stderr && options.output != ChildOutput::PipeWithStderr) {
            // Not close-on-exec: it may itself land on descriptor 2.
            int null_fd = open("/dev/null", O_WRONLY);
            if (null_fd > STDERR_FILENO) {
                dup2(null_fd, STDERR_FILENO);
                close(null_fd);
            }
        }
        close_other_descriptors(report[1]);
        int error = 0;
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) error = errno;
        if (error == 0) {
            // The mask the agent started with, not the calling thread's:
            // background threads block every signal.
            sigprocmask(SIG_SETMASK, &g_start_signals.mask, nullptr);
            execv(program.c_str(), args.data());
            error = errno;
        }
        ssize_t ignored = write(report[1], &error, sizeof error);
        (void)ignored;
        _exit(127);
    }

    close(report[1]);
    if (out[1] >= 0) close(out[1]);
    int child_error = 0;
    ssize_t n;
    do {
        n = read(report[0], &child_error, sizeof child_error);
    } while (n < 0 && errno == EINTR);
    close(report[0]);
    if (n == static_cast<ssize_t>(sizeof child_error)) {
        wait_child(pid);
        if (out[0] >= 0) close(out[0]);
        throw_cannot_start(child_error, argv[0]);
    }
    return Child{pid, out[0]};
}

int wait_child(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return 0;
    }
    return status;
}

int exit_code(int wait_status) {
    if (WIFSIGNALED(wait_status)) return -WTERMSIG(wait_status);
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    return -1;
}

std::string read_all(int fd) {
    std::string data;
    char buffer[65536];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            data.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            return data;
        } else if (errno != EINTR) {
            throw_errno(errno, "read");
        }
    }
}

Completed run_and_capture(const std::vector<std::string>& argv, const SpawnOptions& options) {
    Child child = spawn(argv, options);
    Completed result;
    try {
        if (child.out_fd >= 0) result.output = read_all(child.out_fd);
    } catch (...) {
        close(child.out_fd);
        kill(child.pid, SIGKILL);
        wait_child(child.pid);
        throw;
    }
    if (child.out_fd >= 0) close(child.out_fd);
    result.status = exit_code(wait_child(child.pid));
    return result;
}

}  // namespace tolvane::platform
