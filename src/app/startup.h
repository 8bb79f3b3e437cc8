#pragma once

namespace tolvane::app {

// The start sequence: config.ini, enrolment, then serving until the process
// ends.  Returns the process exit status.
int run_agent();

}  // namespace tolvane::app
