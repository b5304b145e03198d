// Process resource limits that a long-running server wants raised.
#pragma once

#include <cstddef>
#include <optional>

namespace tarnwick::platform {

// Raises the soft limit on open files to the hard limit, so that many
// connections and terminal sessions can be open at once. Best effort.
// Programs the agent starts get the limit the agent started with: a raised
// limit is the agent's own need, and some programs misbehave with a large one.
void raiseOpenFileLimit();

// The number of files the process may have open now, or nothing when the
// system sets no such limit.
std::optional<std::size_t> openFileLimit();

}  // namespace tarnwick::platform
