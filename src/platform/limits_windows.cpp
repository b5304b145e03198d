#include "platform/limits.hpp"

namespace tarnwick::platform {

// Windows has no per-process soft limit on handles to raise.
void raiseOpenFileLimit() {}

}  // namespace tarnwick::platform
