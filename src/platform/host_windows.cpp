#include "platform/host.hpp"

#include <windows.h>

#include <vector>

namespace tarnwick::platform {

Result<std::string> systemHostName() {
  // The DNS host name of the physical machine, as UTF-16; asked once for the
  // size, then filled.
  DWORD size = 0;
  ::GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &size);
  if (size == 0) return fail(Error("GetComputerNameExW: " + std::to_string(::GetLastError())));
  std::vector<wchar_t> wide(size);
  if (!::GetComputerNameExW(ComputerNamePhysicalDnsHostname, wide.data(), &size)) {
    return fail(Error("GetComputerNameExW: " + std::to_string(::GetLastError())));
  }
  if (size == 0) return std::string();
  const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(size), nullptr, 0,
                                          nullptr, nullptr);
  if (bytes <= 0) return fail(Error("WideCharToMultiByte: " + std::to_string(::GetLastError())));
  std::string out(static_cast<std::size_t>(bytes), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(size), out.data(), bytes, nullptr,
                        nullptr);
  return out;
}

std::string_view osName() { return "windows"; }

}  // namespace tarnwick::platform
