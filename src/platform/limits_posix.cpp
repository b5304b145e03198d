#include "platform/limits.hpp"

#include <mutex>

#include "platform/limits_posix.hpp"

namespace tarnwick::platform {
namespace {

std::mutex startingMutex;
std::optional<rlimit> starting;  // recorded by the first raise

}  // namespace

void raiseOpenFileLimit() {
  std::lock_guard lock(startingMutex);
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur >= limit.rlim_max) return;
  const rlimit original = limit;
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return;  // best effort: the old limit still works
  if (!starting) starting = original;
}

std::optional<std::size_t> openFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::size_t>(limit.rlim_cur);
}

std::optional<rlimit> posix::startingOpenFileLimit() {
  std::lock_guard lock(startingMutex);
  return starting;
}

}  // namespace tarnwick::platform
