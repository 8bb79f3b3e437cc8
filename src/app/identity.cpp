/*
 * Keeps one process-wide identity, its strings empty until set_identity replaces it.
 */
#include "app/identity.h"

namespace tolvane::app {
namespace {
Identity g_identity;
}

const Identity& identity() { return g_identity; }
void set_identity(Identity id) { g_identity = std::move(id); }

}  // namespace tolvane::app
