#pragma once
#include "app/http_types.h"

#include <string>

namespace tolvane::app {

// Answers the file `relative` below `root`, or the 404 page.  A name that
// would leave `root` ("..", an absolute part, a NUL) is never opened.
Response serve_static(const std::string& root, const std::string& relative);

}  // namespace tolvane::app
