#pragma once
#include <string>

namespace tolvane::model {

// The agent version as published in TOLVANE_AGENT_VERSION, read afresh;
// "0.0.0" when unset.
std::string version();

// Waits 3 seconds, then restarts the agent's service.  Throws when the
// service program cannot be started.
void restart();

}  // namespace tolvane::model
