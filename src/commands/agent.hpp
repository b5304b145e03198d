// The agent's commands: the first argument names the command; commands with
// flags parse the rest of the arguments before their operation runs.
#pragma once

#include <string>
#include <vector>

namespace tarnwick {

// Runs the command named by argv[1] and returns the exit status; commands
// that fail end the process themselves. No command or an unknown one prints
// the usage text and returns 2.
int dispatchAgent(const std::vector<std::string>& argv);

}  // namespace tarnwick
