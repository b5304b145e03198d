// The HTTP client on Windows: Beast over TCP, and over Schannel for https://
// and wss:// (the Windows certificate store checks the server's chain and
// name), through the proxy that the system's settings name for the URL
// (found with WinHTTP's proxy functions, which is all WinHTTP is used for).
// The exchanges themselves are in net/beast_dial_windows.cpp.
#include "net/http_client.hpp"

#include "platform/process_windows.hpp"

#include <winhttp.h>

#include "net/beast_dial_windows.hpp"
#include "net/http_url.hpp"
#include "net/system_proxy_windows.hpp"
#include "support/runtime.hpp"

namespace tarnwick::net {
namespace {

class WindowsHttpClient final : public HttpClient {
 public:
  explicit WindowsHttpClient(std::chrono::steady_clock::duration limit) : limit_(limit) {
    // A session for the proxy lookups (a configuration script is fetched
    // through it); no request is sent on it.
    session_ = WinHttpOpen(L"tarnwick-agent", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                           WINHTTP_NO_PROXY_BYPASS, 0);
  }
  ~WindowsHttpClient() override {
    if (session_ != nullptr) WinHttpCloseHandle(session_);
  }
  WindowsHttpClient(const WindowsHttpClient&) = delete;
  WindowsHttpClient& operator=(const WindowsHttpClient&) = delete;

  asio::awaitable<Result<HttpResponse>> send(HttpRequest request) override {
    auto url = parseEndpointURL(request.URL, false);
    if (!url) co_return fail(url.error());
    const std::string context = request.Method + " " + request.URL;
    std::optional<ProxyServer> proxy = co_await proxyFor(*url);
    Result<HttpResponse> result = co_await sendBeastRequest(std::move(*url), std::move(request), limit_, std::move(proxy));
    if (!result) co_return fail(result.error().wrap(context));
    if (result->BodyError) result->BodyError = result->BodyError->wrap(context);
    co_return result;
  }

  asio::awaitable<WebSocketDial> dialWebSocket(std::string url, HeaderList headers) override {
    auto parsed = parseEndpointURL(url, true);
    if (!parsed) co_return WebSocketDial{fail(parsed.error()), 0};
    // Beast's client, whose pings are real frames (WinHTTP's WebSocket API
    // sends none).
    std::optional<ProxyServer> proxy = co_await proxyFor(*parsed);
    co_return co_await dialBeastWebSocket(std::move(*parsed), std::move(headers), dialLimits(), std::move(proxy));
  }

 private:
  asio::awaitable<std::optional<ProxyServer>> proxyFor(const EndpointURL& url) {
    auto lookup = [session = session_, target = url] { return systemProxyFor(session, target); };
    std::optional<ProxyServer> proxy = co_await runBlocking(std::move(lookup));
    co_return proxy;
  }

  std::chrono::steady_clock::duration limit_;
  HINTERNET session_ = nullptr;
};

}  // namespace

std::shared_ptr<HttpClient> newHttpClient(std::chrono::steady_clock::duration limit) {
  return std::make_shared<WindowsHttpClient>(limit);
}

}  // namespace tarnwick::net
