#include "platform/console.hpp"

#include <io.h>
#include <windows.h>

namespace tarnwick::platform {

bool isTerminal(std::FILE* stream) {
  // A console handle answers GetConsoleMode; files, pipes and the NUL
  // device do not.
  const int fd = ::_fileno(stream);
  if (fd < 0) return false;
  const HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr) return false;
  DWORD mode = 0;
  return ::GetConsoleMode(handle, &mode) != 0;
}

}  // namespace tarnwick::platform
