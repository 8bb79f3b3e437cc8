#include "model/run_cmd.h"

#include "platform/log.h"
#include "platform/spawn.h"
#include "platform/utf8.h"

#include <fcntl.h>
#include <iconv.h>
#include <langinfo.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <system_error>

namespace tolvane::model {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds k_poll_interval{5};
constexpr std::size_t k_read_chunk = 65536;

// ---- interrupt guard ------------------------------------------------------

static_assert(std::atomic<unsigned>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);

std::atomic<unsigned> g_interrupts{0};
// Self-pipe written by the handler.  Created once and never closed, so a
// handler still running on another thread never writes to a reused number.
std::atomic<int> g_wake_write{-1};
int g_wake_read = -1;

std::mutex g_guard_mutex;
int g_guard_depth = 0;
struct sigaction g_saved_action;

extern "C" void on_interrupt(int) {
    int saved_errno = errno;
    g_interrupts.fetch_add(1, std::memory_order_relaxed);
    int fd = g_wake_write.load(std::memory_order_relaxed);
    if (fd >= 0) {
        char byte = 1;
        ssize_t ignored = write(fd, &byte, 1);  // a full pipe already wakes the reader
        (void)ignored;
    }
    errno = saved_errno;
}

void open_wake_pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw std::system_error(errno, std::generic_category(), "pipe");
    }
    g_wake_read = fds[0];
    g_wake_write.store(fds[1]);
}

class InterruptGuard {
public:
    InterruptGuard() {
        std::lock_guard lock(g_guard_mutex);
        if (g_wake_read < 0) open_wake_pipe();
        if (g_guard_depth == 0) {
            struct sigaction action {};
            action.sa_handler = on_interrupt;
            sigemptyset(&action.sa_mask);
            action.sa_flags = 0;  // no SA_RESTART: a wait on this thread wakes at once
            if (sigaction(SIGINT, &action, &g_saved_action) != 0) {
                throw std::system_error(errno, std::generic_category(), "sigaction");
            }
        }
        ++g_guard_depth;
        start_count_ = g_interrupts.load();
    }
    ~InterruptGuard() {
        std::lock_guard lock(g_guard_mutex);
        if (--g_guard_depth == 0) {
            sigaction(SIGINT, &g_saved_action, nullptr);
            drain();
        }
    }
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;

    bool interrupted() const { return g_interrupts.load() != start_count_; }
    static int wake_fd() { return g_wake_read; }
    static void drain() {
        char buffer[64];
        while (read(g_wake_read, buffer, sizeof buffer) > 0) {
        }
    }

private:
    unsigned start_count_ = 0;
};

// ---- waiting --------------------------------------------------------------

// Sleeps `duration`; false when an interrupt came first.
bool sleep_unless_interrupted(const InterruptGuard& guard, std::chrono::nanoseconds duration) {
    const auto deadline = Clock::now() + duration;
    for (;;) {
        if (guard.interrupted()) return false;
        auto left = deadline - Clock::now();
        if (left <= std::chrono::nanoseconds::zero()) return true;
        auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
        timespec ts{static_cast<time_t>(secs.count()),
                    static_cast<long>((left - secs).count())};
        pollfd wake{InterruptGuard::wake_fd(), POLLIN, 0};
        if (ppoll(&wake, 1, &ts, nullptr) > 0) InterruptGuard::drain();
    }
}

// waitpid without blocking; the raw status once the child has ended.
std::optional<int> try_reap(pid_t pid) {
    int status = 0;
    pid_t r;
    do {
        r = waitpid(pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid) return status;
    if (r < 0) return 0;  // nothing left to reap (ECHILD); same answer as wait_child
    return std::nullopt;
}

// Waits for the shell, watching for interrupts.  nullopt when interrupted
// (the shell is then still unreaped).
std::optional<int> wait_unless_interrupted(const InterruptGuard& guard, pid_t pid) {
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        // Old kernel: a plain wait, with the interrupt judged afterwards.
        return platform::wait_child(pid);
    }
    for (;;) {
        if (guard.interrupted()) {
            close(pidfd);
            return std::nullopt;
        }
        if (auto status = try_reap(pid)) {
            close(pidfd);
            return status;
        }
        pollfd fds[2] = {{pidfd, POLLIN, 0}, {InterruptGuard::wake_fd(), POLLIN, 0}};
        if (ppoll(fds, 2, nullptr, nullptr) > 0 && (fds[1].revents & POLLIN) != 0) {
            InterruptGuard::drain();
        }
    }
}

enum class ReadEnd { Eof, Interrupted, Failed };

// Reads fd until end of input into `out`; a read failure is described in
// `error`.
ReadEnd collect(const InterruptGuard& guard, int fd, std::string& out, std::string& error) {
    for (;;) {
        if (guard.interrupted()) return ReadEnd::Interrupted;
        pollfd fds[2] = {{fd, POLLIN, 0}, {InterruptGuard::wake_fd(), POLLIN, 0}};
        if (ppoll(fds, 2, nullptr, nullptr) < 0) {
            if (errno == EINTR) continue;
            error = fmt::format("poll: {}", std::strerror(errno));
            return ReadEnd::Failed;
        }
        if ((fds[1].revents & POLLIN) != 0) InterruptGuard::drain();
        if (fds[0].revents == 0) continue;
        std::size_t old_size = out.size();
        out.resize(old_size + k_read_chunk);
        ssize_t n = read(fd, out.data() + old_size, k_read_chunk);
        out.resize(old_size + (n > 0 ? static_cast<std::size_t>(n) : 0));
        if (n == 0) return ReadEnd::Eof;
        if (n < 0 && errno != EINTR && errno != EAGAIN) {
            error = fmt::format("read: {}", std::strerror(errno));
            return ReadEnd::Failed;
        }
    }
}

// ---- decoding -------------------------------------------------------------

[[noreturn]] void throw_undecodable(const std::string& bytes, std::size_t at,
                                    std::string_view encoding) {
    throw std::runtime_error(fmt::format(
        "cannot decode byte 0x{:02x} at position {} as {}", static_cast<unsigned char>(bytes[at]),
        at, encoding));
}

void check_ascii(const std::string& bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (static_cast<unsigned char>(bytes[i]) >= 0x80) throw_undecodable(bytes, i, "ASCII");
    }
}

// Well-formed UTF-8 only: no overlong forms, surrogates or values past
// U+10FFFF, no sequence cut short.
void check_utf8(const std::string& bytes) {
    std::size_t bad = platform::first_invalid_utf8(bytes);
    if (bad != std::string_view::npos) throw_undecodable(bytes, bad, "UTF-8");
}

std::string iconv_to_utf8(const std::string& bytes, const std::string& codeset) {
    iconv_t cd = iconv_open("UTF-8", codeset.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        throw std::runtime_error(fmt::format("unknown encoding: {}", codeset));
    }
    std::string out(bytes.size() * 4 + 16, '\0');
    char* in_ptr = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    char* out_ptr = out.data();
    std::size_t out_left = out.size();
    while (in_left > 0) {
        if (iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left) != static_cast<std::size_t>(-1)) break;
        if (errno == E2BIG) {
            std::size_t used = out.size() - out_left;
            out.resize(out.size() * 2);
            out_ptr = out.data() + used;
            out_left = out.size() - used;
            continue;
        }
        iconv_close(cd);
        throw_undecodable(bytes, bytes.size() - in_left, codeset);
    }
    iconv_close(cd);
    out.resize(out.size() - out_left);
    return out;
}

// CR LF and lone CR both become LF.
std::string normalise_line_ends(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

// ---- outcomes -------------------------------------------------------------

CommandResult failure(const std::string& cmd, const std::string& description) {
    // The command may carry a client's query and the description a
    // command's output: both are escaped.
    platform::default_log(platform::Level::Error, fmt::format("cmd:{} error:{}", platform::escape_controls(cmd),
                                                              platform::escape_controls(description)));
    return {-1, std::nullopt, description};
}

CommandResult timed_out(const std::string& cmd) {
    platform::default_log(platform::Level::Error, fmt::format("cmd:{} is timeout", platform::escape_controls(cmd)));
    return {-9, std::nullopt, "timeout"};
}

// Owns a started shell until it has been reaped and its pipe closed, so no
// path out of the runner (an exception included) leaves either behind.
class ShellChild {
public:
    explicit ShellChild(platform::Child child) : child_(child) {}
    ~ShellChild() {
        close_pipe();
        kill_and_reap();
    }
    ShellChild(const ShellChild&) = delete;
    ShellChild& operator=(const ShellChild&) = delete;

    pid_t pid() const { return child_.pid; }
    int fd() const { return child_.out_fd; }
    void close_pipe() {
        if (child_.out_fd >= 0) close(child_.out_fd);
        child_.out_fd = -1;
    }
    bool reaped() const { return reaped_; }
    int wait_status() const { return wait_status_; }
    void set_reaped(std::optional<int> wait_status) {
        if (!wait_status) return;
        reaped_ = true;
        wait_status_ = *wait_status;
    }
    void wait() { set_reaped(platform::wait_child(child_.pid)); }
    // Unless already reaped: a reaped pid may belong to another process.
    void kill_and_reap() {
        if (reaped_) return;
        kill(child_.pid, SIGKILL);
        wait();
    }

private:
    platform::Child child_;
    bool reaped_ = false;
    int wait_status_ = 0;
};

CommandResult run(const std::string& cmd, std::optional<double> timeout) {
    if (cmd.find('\0') != std::string::npos) return failure(cmd, "embedded null byte");
    InterruptGuard guard;

    platform::Child child;
    try {
        child = platform::spawn({"/bin/sh", "-c", cmd}, {platform::ChildOutput::PipeWithStderr, {}});
    } catch (const std::exception& e) {
        return failure(cmd, e.what());
    }
    ShellChild shell(child);

    if (timeout && *timeout != 0) {
        // Nothing is read while waiting, so a command that fills the pipe
        // cannot finish and runs into the limit.
        double to_count = 0;
        while (!shell.reaped()) {
            if (!sleep_unless_interrupted(guard, k_poll_interval)) {
                // The shell is left to end on its own.
                shell.close_pipe();
                shell.wait();
                return failure(cmd, "");
            }
            to_count += static_cast<double>(k_poll_interval.count());
            if (to_count > *timeout) {
                kill(shell.pid(), SIGKILL);  // the shell alone, not what it started
                shell.close_pipe();
                shell.wait();
                return timed_out(cmd);
            }
            shell.set_reaped(try_reap(shell.pid()));
        }
    }

    std::string output;
    std::string error;
    ReadEnd end = collect(guard, shell.fd(), output, error);
    shell.close_pipe();
    if (end == ReadEnd::Eof && !shell.reaped()) {
        shell.set_reaped(wait_unless_interrupted(guard, shell.pid()));
        if (!shell.reaped()) end = ReadEnd::Interrupted;
    }
    if (end != ReadEnd::Eof) {
        shell.kill_and_reap();
        return failure(cmd, end == ReadEnd::Interrupted ? std::string() : error);
    }
    int status = platform::exit_code(shell.wait_status());
    if (guard.interrupted()) return failure(cmd, "");

    std::string text;
    try {
        text = normalise_line_ends(decode_locale_text(output));
    } catch (const std::exception& e) {
        return failure(cmd, e.what());
    }
    if (!text.empty() && text.back() == '\n') text.pop_back();

    if (status == 0) return {0, std::move(text), ""};
    return {status, std::nullopt, std::move(text)};
}

}  // namespace

std::string decode_locale_text(const std::string& bytes) {
    std::string codeset = nl_langinfo(CODESET);
    if (codeset == "ANSI_X3.4-1968" || codeset == "ASCII" || codeset == "US-ASCII") {
        check_ascii(bytes);
        return bytes;
    }
    if (codeset == "UTF-8" || codeset == "utf-8" || codeset == "UTF8" || codeset == "utf8") {
        check_utf8(bytes);
        return bytes;
    }
    return iconv_to_utf8(bytes, codeset);
}

CommandResult run_cmd(const std::string& cmd, std::optional<double> timeout) {
    try {
        return run(cmd, timeout);
    } catch (const std::exception& e) {
        // Set-up failures, or running out of memory for the output; the
        // shell has been reaped by then.
        return failure(cmd, e.what());
    }
}

}  // namespace tolvane::model
