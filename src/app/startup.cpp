#include "app/startup.h"

namespace tolvane::app {

int run_agent() { return 0; }

}  // namespace tolvane::app
