#include "platform/limits.hpp"

namespace tarnwick::platform {

// Windows has no per-process soft limit on handles to raise.
void raiseOpenFileLimit() {}

std::optional<std::size_t> openFileLimit() { return std::nullopt; }

}  // namespace tarnwick::platform
