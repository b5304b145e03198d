// The open-file limit that children get back. Internal to src/platform.
#pragma once

#include <sys/resource.h>

#include <optional>

namespace tarnwick::platform::posix {

// The open-file limit the agent started with, when raiseOpenFileLimit has
// changed it; none otherwise.
std::optional<rlimit> startingOpenFileLimit();

}  // namespace tarnwick::platform::posix
