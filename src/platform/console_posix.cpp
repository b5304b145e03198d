#include "platform/console.hpp"

#include <unistd.h>

namespace tarnwick::platform {

bool isTerminal(std::FILE* stream) {
  const int fd = ::fileno(stream);
  return fd >= 0 && ::isatty(fd) == 1;
}

}  // namespace tarnwick::platform
