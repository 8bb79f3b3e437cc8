#pragma once
// The one way the agent starts child processes: vfork and exec with clean
// descriptor hygiene (only 0-2 reach the child), the signal dispositions and
// mask the agent was started with (SIGPIPE at its default action), and an
// EINTR-safe wait.
#include <sys/types.h>

#include <string>
#include <vector>

namespace tolvane::platform {

enum class ChildOutput {
    Inherit,        // the child writes to the agent's own descriptor
    Pipe,           // a new pipe; the parent reads Child::out_fd
    PipeWithStderr  // stdout and stderr share one new pipe
};

struct SpawnOptions {
    ChildOutput output = ChildOutput::Inherit;
    std::string cwd;  // empty: the agent's working directory
    // Sends the child's standard error to /dev/null (for programs whose
    // complaints must not end up among the agent's log records).
    bool discard_stderr = false;
};

struct Child {
    pid_t pid = -1;
    int out_fd = -1;  // read end of the pipe, or -1
};

// Starts argv[0] with the arguments argv[1...].  A name without "/" is looked
// up on PATH.  Throws std::system_error when the process cannot be created or
// the program cannot be executed (the exec failure is reported back through a
// close-on-exec pipe, so the caller sees ENOENT and the like); what() is then
// "cannot start '<argv[0]>': <reason>".
Child spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {});

// Waits for pid to end, retrying on EINTR; returns the raw wait status.
int wait_child(pid_t pid);

// The exit status of a wait status, or -N when the child was ended by signal N.
int exit_code(int wait_status);

// Reads fd until end of input in large chunks, retrying on EINTR.  Throws
// std::system_error on a read failure.  Does not close fd.
std::string read_all(int fd);

// Finds an executable named `name` on PATH; empty when there is none.
std::string find_on_path(const std::string& name);

struct Completed {
    int status = 0;      // exit_code() of the child
    std::string output;  // what the child wrote into the pipe, if any
};

// spawn() + read_all() + wait_child(), with the pipe closed on every path.
Completed run_and_capture(const std::vector<std::string>& argv, const SpawnOptions& options = {});

}  // namespace tolvane::platform
