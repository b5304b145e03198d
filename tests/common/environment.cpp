#include "common/environment.hpp"

#include <algorithm>

#ifdef _WIN32
#include <windows.h>
#else
#include <stdlib.h>
#endif

namespace tarnwick::testing {
namespace {

#ifdef _WIN32
// The agent reads its environment as UTF-16, so tests change that one.
std::wstring wide(const std::string& text) {
  if (text.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::optional<std::string> current(const std::string& name) {
  std::wstring value(32767, L'\0');
  ::SetLastError(ERROR_SUCCESS);
  DWORD n = ::GetEnvironmentVariableW(wide(name).c_str(), value.data(), static_cast<DWORD>(value.size()));
  if (n == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
  value.resize(n);
  if (value.empty()) return std::string();
  int size = ::WideCharToMultiByte(CP_UTF8, 0, value.data(), static_cast<int>(value.size()), nullptr, 0, nullptr,
                                   nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, value.data(), static_cast<int>(value.size()), out.data(), size, nullptr, nullptr);
  return out;
}

void apply(const std::string& name, const std::optional<std::string>& value) {
  ::SetEnvironmentVariableW(wide(name).c_str(), value ? wide(*value).c_str() : nullptr);
}
#else
std::optional<std::string> current(const std::string& name) {
  const char* old = ::getenv(name.c_str());
  return old ? std::optional<std::string>(old) : std::nullopt;
}

void apply(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}
#endif

}  // namespace

ScopedEnv::ScopedEnv(const Changes& changes) {
  for (const auto& [name, value] : changes) {
    saved_.emplace_back(name, current(name));
    apply(name, value);
  }
}

ScopedEnv::~ScopedEnv() {
  std::for_each(saved_.rbegin(), saved_.rend(), [](const auto& entry) { apply(entry.first, entry.second); });
}

}  // namespace tarnwick::testing
