#pragma once
// The agent's identity: set once by start-up before serving, read-only after.
#include <string>

namespace tolvane::app {

struct Identity {
    std::string uuid;
    std::string secret_key;
};

const Identity& identity();
void set_identity(Identity id);

}  // namespace tolvane::app
