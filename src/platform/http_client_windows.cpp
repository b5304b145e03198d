// The HTTP client over WinHTTP: Schannel, the Windows certificate store
// (chain and host name checked by WinHTTP itself) and the system's proxy
// settings. Requests run synchronously on the blocking pool; a watchdog on
// the io thread closes the request handle when the whole-request limit is
// up, which makes the pending WinHTTP call return.
#include "platform/http_client.hpp"

#include <windows.h>
#include <winhttp.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <mutex>

#include "platform/http_url.hpp"
#include "support/format.hpp"
#include "support/runtime.hpp"

namespace tarnwick::platform {
namespace {

std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string narrow(const wchar_t* text, std::size_t length) {
  if (length == 0) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), out.data(), n, nullptr, nullptr);
  return out;
}

// What the TLS check refused, from the flags WinHTTP reports for a secure
// failure.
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
  std::string out = n > 0 ? narrow(text, n) : "error " + std::to_string(code);
  if (text != nullptr) LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.')) out.pop_back();
  return out;
}

struct Handle {
  HINTERNET h = nullptr;
  Handle() = default;
  explicit Handle(HINTERNET value) : h(value) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h != nullptr) WinHttpCloseHandle(h);
  }
};

// The request handle, shared by the worker and the watchdog.
struct Exchange {
  std::mutex mu;
  HINTERNET request = nullptr;
  bool finished = false;
  bool timedOut = false;
  DWORD secureFailure = 0;

  void abort() {
    std::lock_guard lock(mu);
    if (finished || request == nullptr) return;
    timedOut = true;
    WinHttpCloseHandle(request);
    request = nullptr;
  }
  void finish() {
    std::lock_guard lock(mu);
    finished = true;
    if (request != nullptr) WinHttpCloseHandle(request);
    request = nullptr;
  }
};

void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD) {
  if (status != WINHTTP_CALLBACK_STATUS_SECURE_FAILURE || context == 0 || info == nullptr) return;
  reinterpret_cast<Exchange*>(context)->secureFailure = *static_cast<DWORD*>(info);
}

class WinHttpClient final : public HttpClient {
 public:
  explicit WinHttpClient(std::chrono::steady_clock::duration limit) : limit_(limit) {
    session_.h = WinHttpOpen(L"tarnwick-agent", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                             WINHTTP_NO_PROXY_BYPASS, 0);
    if (session_.h == nullptr) {
      session_.h = WinHttpOpen(L"tarnwick-agent", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                               WINHTTP_NO_PROXY_BYPASS, 0);
    }
  }

  asio::awaitable<Result<HttpResponse>> send(HttpRequest request) override {
    auto url = parseEndpointURL(request.URL, false);
    if (!url) co_return fail(url.error());
    const std::string context = request.Method + " " + request.URL;
    if (session_.h == nullptr) co_return fail(Error("winhttp: " + systemText(GetLastError())).wrap(context));

    auto exchange = std::make_shared<Exchange>();
    asio::steady_timer watchdog(co_await asio::this_coro::executor, limit_);
    watchdog.async_wait([exchange](boost::system::error_code ec) {
      if (!ec) exchange->abort();
    });
    auto work = [this, exchange, target = *url, request = std::move(request)]() mutable {
      auto result = perform(*exchange, target, request);
      exchange->finish();
      return result;
    };
    Result<HttpResponse> result = co_await runBlocking(std::move(work));
    watchdog.cancel();
    const std::string late = "timeout after " + formatDuration(limit_);
    if (!result) {
      co_return fail((exchange->timedOut ? Error(late + " awaiting the reply") : result.error()).wrap(context));
    }
    if (result->BodyError) {
      result->BodyError = (exchange->timedOut ? Error(late + " reading the body") : *result->BodyError).wrap(context);
    }
    co_return result;
  }

  asio::awaitable<WebSocketDial> dialWebSocket(std::string url, HeaderList headers) override {
    (void)headers;
    auto parsed = parseEndpointURL(url, true);
    if (!parsed) co_return WebSocketDial{fail(parsed.error()), 0};
    // The WinHTTP WebSocket connection (WinHttpWebSocketCompleteUpgrade
    // behind the WebSocketConnection interface) comes with the relay.
    co_return WebSocketDial{fail("dial " + url + ": WebSocket dialling is not available in this Windows build"), 0};
  }

 private:
  Result<HttpResponse> perform(Exchange& exchange, const EndpointURL& url, HttpRequest& request) {
    Handle connection(WinHttpConnect(session_.h, widen(url.Host).c_str(), url.Port, 0));
    if (connection.h == nullptr) return fail(Error("connect: " + systemText(GetLastError())));
    HINTERNET handle = WinHttpOpenRequest(connection.h, widen(request.Method).c_str(), widen(url.Target).c_str(), nullptr,
                                          WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                          url.Secure ? WINHTTP_FLAG_SECURE : 0);
    if (handle == nullptr) return fail(Error("request: " + systemText(GetLastError())));
    {
      std::lock_guard lock(exchange.mu);
      exchange.request = handle;
      if (exchange.timedOut) return fail("timeout");
    }
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&exchange);
    WinHttpSetOption(handle, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);
    WinHttpSetStatusCallback(handle, onStatus, WINHTTP_CALLBACK_FLAG_SECURE_FAILURE, 0);
    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(handle, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
    int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(limit_).count());
    WinHttpSetTimeouts(handle, ms, ms, ms, ms);

    std::wstring headerText;
    for (const auto& [name, value] : request.Headers) headerText += widen(name) + L": " + widen(value) + L"\r\n";
    auto failure = [&](std::string_view step) {
      DWORD code = GetLastError();
      if (code == ERROR_WINHTTP_SECURE_FAILURE) return Error(secureFailureText(exchange.secureFailure));
      return Error(std::string(step) + ": " + systemText(code));
    };
    if (!WinHttpSendRequest(handle, headerText.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headerText.c_str(),
                            static_cast<DWORD>(-1L), request.Body.empty() ? WINHTTP_NO_REQUEST_DATA : request.Body.data(),
                            static_cast<DWORD>(request.Body.size()), static_cast<DWORD>(request.Body.size()), 0)) {
      return fail(failure("send"));
    }
    if (!WinHttpReceiveResponse(handle, nullptr)) return fail(failure("read"));

    HttpResponse response;
    DWORD status = 0, size = sizeof status;
    if (!WinHttpQueryHeaders(handle, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                             &status, &size, WINHTTP_NO_HEADER_INDEX)) {
      return fail(failure("read"));
    }
    response.Status = static_cast<int>(status);
    char chunk[16384];
    while (response.Body.size() < request.BodyLimit) {
      DWORD want = static_cast<DWORD>(std::min(sizeof chunk, request.BodyLimit - response.Body.size()));
      DWORD got = 0;
      if (!WinHttpReadData(handle, chunk, want, &got)) {
        response.BodyError = failure("read body");
        break;
      }
      if (got == 0) break;
      response.Body.append(chunk, got);
    }
    return response;
  }

  std::chrono::steady_clock::duration limit_;
  Handle session_;
};

}  // namespace

std::shared_ptr<HttpClient> newHttpClient(std::chrono::steady_clock::duration limit) {
  return std::make_shared<WinHttpClient>(limit);
}

}  // namespace tarnwick::platform
