// The HTTP client over WinHTTP: Schannel, the Windows certificate store
// (chain and host name checked by WinHTTP itself) and the system's proxy
// settings. Requests and WebSocket dials run synchronously on the blocking
// pool; a watchdog on the io thread aborts the request handle when the limit
// is up, which makes the pending WinHTTP call return (GuardedHandle keeps the
// watchdog from closing a handle between two calls of the worker).
#include "net/http_client.hpp"

#include "platform/process_windows.hpp"

#include <winhttp.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <array>
#include <atomic>

#include "net/http_url.hpp"
#include "net/websocket_windows.hpp"
#include "net/winhttp_windows.hpp"
#include "support/format.hpp"
#include "support/runtime.hpp"

namespace tarnwick::net {
namespace {

using winhttp::GuardedHandle;
using winhttp::secureFailureText;
using winhttp::systemText;
using win::widen;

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

// One request: its handle, shared by the worker and the watchdog.
struct Exchange {
  GuardedHandle request;
  std::atomic<bool> timedOut{false};
  std::atomic<DWORD> secureFailure{0};

  void abort() {
    timedOut = true;
    request.abort();
  }
  // A WinHTTP call on the request handle (FALSE when it was aborted).
  template <class F>
  BOOL call(F&& f) {
    return request.use(std::forward<F>(f), BOOL{FALSE});
  }
  Error failure(std::string_view step) const {
    DWORD code = GetLastError();
    if (code == ERROR_WINHTTP_SECURE_FAILURE) return Error(secureFailureText(secureFailure));
    return Error(std::string(step) + ": " + systemText(code));
  }
};

void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD) {
  if (status != WINHTTP_CALLBACK_STATUS_SECURE_FAILURE || context == 0 || info == nullptr) return;
  reinterpret_cast<Exchange*>(context)->secureFailure = *static_cast<DWORD*>(info);
}

int milliseconds(std::chrono::steady_clock::duration d) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// The dial limits as WinHTTP's steps take them (WinHttpSetTimeouts): name
// lookup and connect each get Connect; sending the upgrade request, which
// on wss:// includes the TLS handshake, and waiting for its answer share
// the rest.
struct DialSteps {
  std::chrono::steady_clock::duration Connect, Send, Answer;
};

DialSteps dialSteps(const DialLimits& limits, bool secure) {
  return {limits.Connect, limits.Upgrade + (secure ? limits.TlsHandshake : std::chrono::steady_clock::duration::zero()),
          limits.Upgrade};
}

// What a dial's worker hands back: the WebSocket handle, or why there is
// none and the HTTP status of a refused upgrade.
struct DialOutcome {
  Result<HINTERNET> Socket;
  int Status = 0;
  HeaderList Headers = {};  // the answer's header fields, when one arrived
};

class WinHttpClient final : public HttpClient {
 public:
  explicit WinHttpClient(std::chrono::steady_clock::duration limit) : limit_(limit) {
    session_.h = WinHttpOpen(L"tarnwick-agent", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                             WINHTTP_NO_PROXY_BYPASS, 0);
    if (session_.h == nullptr) {
      session_.h = WinHttpOpen(L"tarnwick-agent", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                               WINHTTP_NO_PROXY_BYPASS, 0);
    }
    if (session_.h != nullptr) {
      // WinHTTP's own keep-alive frames on WebSocket connections, as often
      // as it allows (see websocket_windows.cpp on pings).
      DWORD interval = WINHTTP_WEB_SOCKET_MIN_KEEPALIVE_VALUE;
      WinHttpSetOption(session_.h, WINHTTP_OPTION_WEB_SOCKET_KEEPALIVE_INTERVAL, &interval, sizeof interval);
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
      exchange->request.close();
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
    auto parsed = parseEndpointURL(url, true);
    if (!parsed) co_return WebSocketDial{fail(parsed.error()), 0};
    if (session_.h == nullptr) co_return WebSocketDial{fail(Error("winhttp: " + systemText(GetLastError()))), 0};

    // Each step has its own limit (WinHttpSetTimeouts); the watchdog bounds
    // the whole dial by their sum, should WinHTTP not end a step in time.
    const DialSteps steps = dialSteps(dialLimits(), parsed->Secure);
    const auto whole = 2 * steps.Connect + steps.Send + steps.Answer;
    auto exchange = std::make_shared<Exchange>();
    asio::steady_timer watchdog(co_await asio::this_coro::executor, whole);
    watchdog.async_wait([exchange](boost::system::error_code ec) {
      if (!ec) exchange->abort();
    });
    auto work = [this, exchange, steps, target = *parsed, headers = std::move(headers)]() {
      auto outcome = upgrade(*exchange, target, headers, steps);
      exchange->request.close();
      return outcome;
    };
    DialOutcome outcome = co_await runBlocking(std::move(work));
    watchdog.cancel();
    if (!outcome.Socket) {
      Error why = exchange->timedOut ? Error("timeout after " + formatDuration(whole) + " awaiting the handshake")
                                     : outcome.Socket.error();
      co_return WebSocketDial{fail(why), outcome.Status, std::move(outcome.Headers)};
    }
    co_return WebSocketDial{adoptWinHttpWebSocket(*outcome.Socket), 0, std::move(outcome.Headers)};
  }

 private:
  // Opens the request handle with the redirect policy, the TLS failure
  // callback and the step limits set, and sends the request.
  Result<> start(Exchange& exchange, HINTERNET connection, const EndpointURL& url, std::string_view method,
                 const HeaderList& headers, std::string_view body, std::array<int, 4> timeouts, bool websocket) {
    HINTERNET handle = WinHttpOpenRequest(connection, widen(method).c_str(), widen(url.Target).c_str(), nullptr,
                                          WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                          url.Secure ? WINHTTP_FLAG_SECURE : 0);
    if (handle == nullptr) return fail(Error("request: " + systemText(GetLastError())));
    if (!exchange.request.set(handle)) return fail("timeout");
    auto setOption = [&exchange](DWORD option, void* value, DWORD size) {
      return exchange.call([&](HINTERNET h) { return WinHttpSetOption(h, option, value, size); });
    };
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&exchange);
    setOption(WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);
    exchange.call([](HINTERNET h) {
      return WinHttpSetStatusCallback(h, onStatus, WINHTTP_CALLBACK_FLAG_SECURE_FAILURE, 0) !=
             WINHTTP_INVALID_STATUS_CALLBACK;
    });
    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    setOption(WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
    exchange.call([&](HINTERNET h) { return WinHttpSetTimeouts(h, timeouts[0], timeouts[1], timeouts[2], timeouts[3]); });
    // The wait for the answer's headers has a limit of its own (which some
    // WinHTTP versions do not take from the receive limit).
    DWORD answer = static_cast<DWORD>(timeouts[3]);
    setOption(WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &answer, sizeof answer);
    if (websocket && !setOption(WINHTTP_OPTION_UPGRADE_TO_WEB_SOCKET, nullptr, 0)) {
      return fail(exchange.failure("websocket"));
    }

    std::wstring headerText;
    for (const auto& [name, value] : headers) headerText += widen(name) + L": " + widen(value) + L"\r\n";
    BOOL sent = exchange.call([&](HINTERNET h) {
      return WinHttpSendRequest(h, headerText.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headerText.c_str(),
                                static_cast<DWORD>(-1L),
                                body.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(body.data()),
                                static_cast<DWORD>(body.size()), static_cast<DWORD>(body.size()), 0);
    });
    if (!sent) return fail(exchange.failure("send"));
    if (!exchange.call([](HINTERNET h) { return WinHttpReceiveResponse(h, nullptr); })) {
      return fail(exchange.failure("read"));
    }
    return {};
  }

  static Result<int> status(Exchange& exchange) {
    DWORD status = 0, size = sizeof status;
    BOOL ok = exchange.call([&](HINTERNET h) {
      return WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                                 &status, &size, WINHTTP_NO_HEADER_INDEX);
    });
    if (!ok) return fail(exchange.failure("read"));
    return static_cast<int>(status);
  }

  // The reply's header fields, from WinHTTP's raw header text (status line
  // first, then "Name: value" lines).
  static HeaderList headers(Exchange& exchange) {
    DWORD size = 0;
    exchange.call([&](HINTERNET h) {
      return WinHttpQueryHeaders(h, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                                 WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
    });
    std::wstring raw(size / sizeof(wchar_t), L'\0');
    if (raw.empty() || !exchange.call([&](HINTERNET h) {
          return WinHttpQueryHeaders(h, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(), &size,
                                     WINHTTP_NO_HEADER_INDEX);
        })) {
      return {};
    }
    raw.resize(size / sizeof(wchar_t));
    const std::string text = win::narrow(raw);
    HeaderList out;
    std::size_t at = text.find("\r\n");  // past the status line
    while (at != std::string::npos) {
      at += 2;
      const std::size_t end = text.find("\r\n", at);
      const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
      at = end;
      const std::size_t colon = line.find(':');
      if (colon == std::string::npos || colon == 0) continue;
      const std::size_t value = line.find_first_not_of(" \t", colon + 1);
      out.emplace_back(line.substr(0, colon), value == std::string::npos ? "" : line.substr(value));
    }
    return out;
  }

  Result<HttpResponse> perform(Exchange& exchange, const EndpointURL& url, HttpRequest& request) {
    Handle connection(WinHttpConnect(session_.h, widen(url.Host).c_str(), url.Port, 0));
    if (connection.h == nullptr) return fail(Error("connect: " + systemText(GetLastError())));
    const int ms = milliseconds(limit_);
    auto started = start(exchange, connection.h, url, request.Method, request.Headers, request.Body, {ms, ms, ms, ms},
                         false);
    if (!started) return fail(started.error());

    HttpResponse response;
    auto code = status(exchange);
    if (!code) return fail(code.error());
    response.Status = *code;
    response.Headers = headers(exchange);
    char chunk[16384];
    while (response.Body.size() < request.BodyLimit) {
      DWORD want = static_cast<DWORD>(std::min(sizeof chunk, request.BodyLimit - response.Body.size()));
      DWORD got = 0;
      if (!exchange.call([&](HINTERNET h) { return WinHttpReadData(h, chunk, want, &got); })) {
        response.BodyError = exchange.failure("read body");
        break;
      }
      if (got == 0) break;
      response.Body.append(chunk, got);
    }
    return response;
  }

  DialOutcome upgrade(Exchange& exchange, const EndpointURL& url, const HeaderList& headers, const DialSteps& steps) {
    Handle connection(WinHttpConnect(session_.h, widen(url.Host).c_str(), url.Port, 0));
    if (connection.h == nullptr) return {fail(Error("connect: " + systemText(GetLastError()))), 0};
    const int connect = milliseconds(steps.Connect);
    auto started = start(exchange, connection.h, url, "GET", headers, {},
                         {connect, connect, milliseconds(steps.Send), milliseconds(steps.Answer)}, true);
    if (!started) return {fail(started.error()), 0};
    auto code = status(exchange);
    if (!code) return {fail(code.error()), 0};
    HeaderList fields = WinHttpClient::headers(exchange);
    if (*code != 101) return {fail("bad handshake: HTTP status " + std::to_string(*code)), *code, std::move(fields)};
    // Reads on the connection wait with no limit: the answer's limit must
    // not carry over to them.
    DWORD infinite = 0;
    exchange.call([&](HINTERNET h) { return WinHttpSetOption(h, WINHTTP_OPTION_RECEIVE_TIMEOUT, &infinite, sizeof infinite); });
    HINTERNET socket = nullptr;
    exchange.call([&](HINTERNET h) {
      socket = WinHttpWebSocketCompleteUpgrade(h, 0);
      return socket != nullptr ? TRUE : FALSE;
    });
    if (socket == nullptr) return {fail(exchange.failure("handshake")), 0, std::move(fields)};
    return {socket, 0, std::move(fields)};
  }

  std::chrono::steady_clock::duration limit_;
  Handle session_;
};

}  // namespace

std::shared_ptr<HttpClient> newHttpClient(std::chrono::steady_clock::duration limit) {
  return std::make_shared<WinHttpClient>(limit);
}

}  // namespace tarnwick::net
