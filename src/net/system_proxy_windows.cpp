#include "net/system_proxy_windows.hpp"

#include <string>

namespace tarnwick::net {
namespace {

// Takes over a string WinHTTP allocated with GlobalAlloc.
std::string take(LPWSTR text) {
  if (text == nullptr) return {};
  std::string out = win::narrow(text);
  GlobalFree(text);
  return out;
}

}  // namespace

std::optional<ProxyServer> systemProxyFor(HINTERNET session, const EndpointURL& url) {
  // Proxy lookups know http:// and https:// only; a WebSocket goes the way
  // of its HTTP(S) counterpart.
  const std::wstring lookupURL = win::widen((url.Secure ? "https://" : "http://") + url.HostHeader + url.Target);

  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG user{};
  const bool haveUser = WinHttpGetIEProxyConfigForCurrentUser(&user) != FALSE;
  const bool autoDetect = haveUser && user.fAutoDetect;
  std::wstring script = user.lpszAutoConfigUrl != nullptr ? user.lpszAutoConfigUrl : L"";
  if (user.lpszAutoConfigUrl != nullptr) GlobalFree(user.lpszAutoConfigUrl);
  std::string list = take(user.lpszProxy), bypass = take(user.lpszProxyBypass);

  if (haveUser && (autoDetect || !script.empty()) && session != nullptr) {
    WINHTTP_AUTOPROXY_OPTIONS options{};
    if (!script.empty()) {
      options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
      options.lpszAutoConfigUrl = script.c_str();
    }
    if (autoDetect) {
      options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
      options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    }
    options.fAutoLogonIfChallenged = TRUE;
    WINHTTP_PROXY_INFO found{};
    if (WinHttpGetProxyForUrl(session, lookupURL.c_str(), &options, &found)) {
      std::string foundList = take(found.lpszProxy), foundBypass = take(found.lpszProxyBypass);
      // The script's answer stands, a direct connection included.
      if (found.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY) return std::nullopt;
      return pickProxy(foundList, foundBypass, url);
    }
    // No script or none that answered: the named proxy, if any, as Windows
    // falls back to it.
  }
  if (haveUser) return pickProxy(list, bypass, url);

  WINHTTP_PROXY_INFO machine{};
  if (!WinHttpGetDefaultProxyConfiguration(&machine)) return std::nullopt;
  std::string machineList = take(machine.lpszProxy), machineBypass = take(machine.lpszProxyBypass);
  if (machine.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY) return std::nullopt;
  return pickProxy(machineList, machineBypass, url);
}

}  // namespace tarnwick::net
