#include "platform/environment.hpp"

#include "platform/process_windows.hpp"

#include <shellapi.h>

namespace tarnwick::platform {

std::vector<std::string> commandLineArguments(int, char**) {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> args;
  if (wide == nullptr) return args;
  args.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) args.push_back(win::narrow(wide[i]));
  ::LocalFree(wide);
  return args;
}

std::optional<std::string> environmentVariable(const char* name) {
  const std::wstring wideName = win::widen(name);
  ::SetLastError(ERROR_SUCCESS);
  DWORD size = ::GetEnvironmentVariableW(wideName.c_str(), nullptr, 0);
  if (size == 0) {
    // Unset, or set to the empty text.
    if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(size, L'\0');
  for (;;) {
    DWORD n = ::GetEnvironmentVariableW(wideName.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) return ::GetLastError() == ERROR_ENVVAR_NOT_FOUND ? std::nullopt : std::optional<std::string>("");
    if (n < value.size()) {
      value.resize(n);
      return win::narrow(value);
    }
    value.resize(n);  // it grew meanwhile
  }
}

}  // namespace tarnwick::platform
