#include "platform/host.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace tarnwick::platform {

Result<std::string> systemHostName() {
#ifdef HOST_NAME_MAX
  char name[HOST_NAME_MAX + 1];
#else
  char name[256];
#endif
  if (::gethostname(name, sizeof name) != 0) return fail(Error::fromErrno(errno, "gethostname"));
  name[sizeof name - 1] = '\0';  // truncation may leave it unterminated
  return std::string(name, ::strnlen(name, sizeof name));
}

std::string_view osName() {
#if defined(__linux__)
  return "linux";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(__FreeBSD__)
  return "freebsd";
#elif defined(__OpenBSD__)
  return "openbsd";
#elif defined(__NetBSD__)
  return "netbsd";
#else
  return "unix";
#endif
}

}  // namespace tarnwick::platform
