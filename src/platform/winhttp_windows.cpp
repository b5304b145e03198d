#include "platform/winhttp_windows.hpp"

#include "platform/process_windows.hpp"

namespace tarnwick::platform::winhttp {

std::string secureFailureText(DWORD flags) {
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID) return "tls: certificate verify failed: hostname mismatch";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA) return "tls: certificate verify failed: unknown authority";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID) return "tls: certificate verify failed: expired or not yet valid";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED) return "tls: certificate verify failed: revoked";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT) return "tls: certificate verify failed: invalid certificate";
  return "tls: secure channel failure";
}

std::string systemText(DWORD code) {
  wchar_t* text = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_FROM_HMODULE |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  std::string out = n > 0 ? win::narrow(std::wstring_view(text, n)) : "error " + std::to_string(code);
  if (text != nullptr) LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.')) out.pop_back();
  return out;
}

}  // namespace tarnwick::platform::winhttp
