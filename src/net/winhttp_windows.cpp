#include "net/winhttp_windows.hpp"

#include "platform/process_windows.hpp"

namespace tarnwick::net::winhttp {

std::string secureFailureText(DWORD flags) {
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID) return "tls: certificate verify failed: hostname mismatch";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA) return "tls: certificate verify failed: unknown authority";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID) return "tls: certificate verify failed: expired or not yet valid";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED) return "tls: certificate verify failed: revoked";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT) return "tls: certificate verify failed: invalid certificate";
  return "tls: secure channel failure";
}

namespace {

// Texts for the WinHTTP errors a client meets most, for systems whose
// winhttp.dll carries no message table.
const char* knownText(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT: return "the operation timed out";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "the server name could not be resolved";
    case ERROR_WINHTTP_CANNOT_CONNECT: return "could not connect to the server";
    case ERROR_WINHTTP_CONNECTION_ERROR: return "the connection with the server was reset or ended";
    case ERROR_WINHTTP_OPERATION_CANCELLED: return "the operation was cancelled";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "the server returned an invalid or unrecognized response";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR: return "tls: secure channel error (handshake or certificate refused)";
    case ERROR_WINHTTP_SECURE_FAILURE: return "tls: secure channel failure";
    default: return nullptr;
  }
}

}  // namespace

std::string systemText(DWORD code) {
  wchar_t* text = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_FROM_HMODULE |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  const char* known = knownText(code);
  std::string out = n > 0                ? win::narrow(std::wstring_view(text, n))
                    : known != nullptr ? std::string(known)
                                       : "error " + std::to_string(code);
  if (text != nullptr) LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.')) out.pop_back();
  return out;
}

}  // namespace tarnwick::net::winhttp
