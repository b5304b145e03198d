// The hub's commands: serve, and the account commands under "user".
#pragma once

#include <string>
#include <vector>

namespace tarnwick {

// Runs the command named by argv[1] and returns the exit status; commands
// that fail end the process themselves.
int dispatchHub(const std::vector<std::string>& argv);

}  // namespace tarnwick
