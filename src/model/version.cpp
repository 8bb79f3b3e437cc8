#include "model/version.h"

#include <stdexcept>

namespace tolvane::model {

std::string version() { return "0.0.0"; }
void restart() { throw std::runtime_error("restart: not built yet"); }

}  // namespace tolvane::model
