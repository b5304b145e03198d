#include "platform/host.hpp"

#include "platform/process_windows.hpp"

#include <vector>

namespace tarnwick::platform {

Result<std::string> systemHostName() {
  // The DNS host name of the physical machine, as UTF-16; asked once for the
  // size, then filled.
  DWORD size = 0;
  ::GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &size);
  if (size == 0) return fail(win::lastError(::GetLastError(), "host name"));
  std::vector<wchar_t> wide(size);
  if (!::GetComputerNameExW(ComputerNamePhysicalDnsHostname, wide.data(), &size)) {
    return fail(win::lastError(::GetLastError(), "host name"));
  }
  return win::narrow(std::wstring_view(wide.data(), size));
}

std::string_view osName() { return "windows"; }

}  // namespace tarnwick::platform
