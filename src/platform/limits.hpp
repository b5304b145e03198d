// Process resource limits that a long-running server wants raised.
#pragma once

namespace tarnwick::platform {

// Raises the soft limit on open files to the hard limit, so that many
// connections and terminal sessions can be open at once. Best effort.
void raiseOpenFileLimit();

}  // namespace tarnwick::platform
