#pragma once
// The shell command runner.  Every outcome, failures included, comes back as
// a CommandResult; nothing is thrown.
//
// Interrupts.  The server handles SIGINT through an Asio signal_set on the
// same thread that runs handlers, so a SIGINT that arrives while a handler
// sits in run_cmd would otherwise shut the server down as soon as the handler
// returns.  While run_cmd runs it swaps the process-wide SIGINT action for its
// own handler, which only counts the interrupt and writes one byte into a
// process-lifetime self-pipe; every wait inside the runner (the 5-second
// sleeps, the pipe reads, the final wait for the shell) polls that pipe, so
// the interrupt is noticed whichever thread the kernel delivered it to.  The
// runner answers it as its own failure and then puts the saved action back
// exactly as it was, so the signal_set's handler never sees that interrupt.
// The swap is reference-counted: nested or concurrent calls restore the
// original action only when the last of them ends, and an interrupt counts
// as the failure of every call running at that moment.
#include <optional>
#include <string>

namespace tolvane::model {

// The command result triple.
struct CommandResult {
    int exec_status = -1;                    // shell status, -N for signal N, -9 time-out, -1 failure
    std::optional<std::string> exec_result;  // the output, only when exec_status is 0
    std::string exec_err;                    // the output, "timeout" or a failure description
};

// Runs `cmd` through "/bin/sh -c" with stdout and stderr on one pipe and the
// agent's stdin.  With a time limit (any value other than 0) the shell is
// looked at every 5 seconds and killed once the elapsed multiple of 5 exceeds
// the limit; output is read only after the shell has ended.  The output is
// decoded strictly in the locale's LC_CTYPE encoding (returned as UTF-8),
// CR LF and lone CR become LF, and one final LF is dropped.
CommandResult run_cmd(const std::string& cmd, std::optional<double> timeout = std::nullopt);

// Decodes bytes in the encoding of the current LC_CTYPE locale into UTF-8,
// strictly.  Throws std::runtime_error describing the first bad byte.
std::string decode_locale_text(const std::string& bytes);

}  // namespace tolvane::model
