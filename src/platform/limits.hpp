// Process resource limits that a long-running server wants raised.
#pragma once

namespace tarnwick::platform {

// Raises the soft limit on open files to the hard limit, so that many
// connections and terminal sessions can be open at once. Best effort.
// Programs the agent starts get the limit the agent started with: a raised
// limit is the agent's own need, and some programs misbehave with a large one.
void raiseOpenFileLimit();

}  // namespace tarnwick::platform
