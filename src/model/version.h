#pragma once
#include <chrono>
#include <string>

namespace tolvane::model {

// The agent version as published in TOLVANE_AGENT_VERSION, read afresh;
// "0.0.0" when unset (an empty value is returned as it is).
std::string version();

// Waits 3 seconds, then runs `service tolvane-agent restart` (found on PATH,
// no shell, only descriptors 0-2 inherited) and waits for it.  Its exit
// status is ignored.  Throws std::system_error when the program cannot be
// started.
void restart();

// restart() with another wait, for tests.
void restart(std::chrono::milliseconds delay);

}  // namespace tolvane::model
