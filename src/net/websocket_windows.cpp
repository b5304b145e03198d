// A WinHTTP WebSocket handle behind the WebSocketConnection interface.
//
// WinHTTP's WebSocket calls are used synchronously, each on a thread of the
// connection's own: a read waits with no time limit on the reader thread;
// writes and the closing handshake, one at a time and in order, on the
// writer thread. None of them runs on the shared blocking pool, where a
// frame would wait behind programs being run (a tmux command can hold a
// thread for many seconds). A watchdog timer on the
// caller's executor enforces each limit by dropping the connection: closing
// the WebSocket handle makes WinHTTP end every call pending on it. (Wine 8
// does not: there a pending send ends at the send limit the connection
// keeps from its dial, and a pending read only when data or the peer's
// close arrives.)
//
// Pings: WinHTTP has no call that sends a ping frame (WinHttpWebSocketSend
// sends data frames only). It answers the server's pings itself, and it sends
// keep-alive frames of its own at WINHTTP_OPTION_WEB_SOCKET_KEEPALIVE_INTERVAL
// (set to its 15-second minimum on the session), so a peer that has gone
// away makes those sends, and with them the pending read, fail once TCP
// gives up on the unacknowledged data. ping(limit) therefore sends nothing:
// it fails at once when the connection has been dropped or has failed (a
// read, write or keep-alive send broke it), and otherwise succeeds. The
// pong that would prove the peer alive within `limit` is not available
// through WinHTTP.
#include "net/websocket_windows.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "net/winhttp_windows.hpp"
#include "support/runtime.hpp"

namespace tarnwick::net {
namespace {

using winhttp::GuardedHandle;
using winhttp::systemText;

// Runs f on the given pool and resumes on the awaiting coroutine's executor
// (see runBlocking for why f is captured by reference).
template <class F>
auto runOn(asio::thread_pool& pool, F f) -> asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto task = [&f]() -> asio::awaitable<R> { co_return f(); };
  R result = co_await asio::co_spawn(pool, task, asio::use_awaitable);
  co_return result;
}

constexpr std::size_t kReceiveChunk = 64 * 1024;
// How long a closing handshake that a read started may take.
constexpr std::chrono::seconds kCloseLimit{5};

class WinHttpWebSocket final : public WebSocketConnection, public std::enable_shared_from_this<WinHttpWebSocket> {
 public:
  explicit WinHttpWebSocket(HINTERNET handle) : handle_(handle) {}

  ~WinHttpWebSocket() override {
    drop();
    reader_.join();
    writer_.join();
  }

  asio::awaitable<Result<WebSocketMessage>> read() override {
    if (handle_.aborted()) co_return fail(closedError());
    auto work = [this] { return receiveMessage(); };
    Received received = co_await runOn(reader_, std::move(work));
    if (received.CloseWith && !closeSent_) {
      // The closing handshake this read started (1009 for a message over
      // the limit, or the answer to the peer's close), bounded like any
      // close; its outcome changes nothing about the read's.
      co_await close(*received.CloseWith, "", kCloseLimit);
    }
    co_return std::move(received.Message);
  }

  void setReadLimit(std::size_t bytes) override { readLimit_ = bytes; }

  asio::awaitable<Result<>> write(MessageKind kind, ByteView data, Duration limit) override {
    if (handle_.aborted()) co_return fail(closedError());
    auto type = kind == MessageKind::Text ? WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE
                                          : WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE;
    auto work = [this, type, data] {
      return handle_.use(
          [&](HINTERNET h) {
            return WinHttpWebSocketSend(h, type, const_cast<std::uint8_t*>(data.data()), static_cast<DWORD>(data.size()));
          },
          DWORD{ERROR_WINHTTP_OPERATION_CANCELLED});
    };
    auto dog = watch(co_await asio::this_coro::executor, limit);
    DWORD code = co_await runOn(writer_, std::move(work));
    dog->cancel();
    if (code != NO_ERROR) co_return fail(failure(code, "write"));
    co_return Result<>{};
  }

  asio::awaitable<Result<>> ping(Duration) override {
    // See the top of this file: WinHTTP sends no ping on request.
    if (handle_.aborted()) co_return fail(timedOut_ ? Error("i/o timeout") : closedError());
    if (broken_) co_return fail(Error("websocket: the connection has failed"));
    co_return Result<>{};
  }

  asio::awaitable<Result<>> close(std::uint16_t status, std::string_view reason, Duration limit) override {
    if (handle_.aborted()) co_return fail(closedError());
    std::string why(reason.substr(0, WINHTTP_WEB_SOCKET_MAX_CLOSE_REASON_LENGTH));
    auto work = [this, status, why = std::move(why)] {
      return handle_.use(
          [&](HINTERNET h) {
            return WinHttpWebSocketClose(h, status, why.empty() ? nullptr : const_cast<char*>(why.data()),
                                         static_cast<DWORD>(why.size()));
          },
          DWORD{ERROR_WINHTTP_OPERATION_CANCELLED});
    };
    closeSent_ = true;
    auto dog = watch(co_await asio::this_coro::executor, limit);
    // (A read pending meanwhile may take the peer's answer; WinHTTP then
    // fails this call, though the close frame went out.)
    DWORD code = co_await runOn(writer_, std::move(work));
    dog->cancel();
    Error failed = failure(code, "close");
    drop();
    if (code != NO_ERROR) co_return fail(failed);
    co_return Result<>{};
  }

  void drop() override { handle_.abort(); }

  std::optional<std::uint16_t> peerCloseStatus() const override {
    std::lock_guard lock(mu_);
    return peerClose_;
  }

 private:
  static Error closedError() { return Error("use of closed network connection"); }

  Error failure(DWORD code, std::string_view step) const {
    if (timedOut_) return Error("i/o timeout");
    if (code == ERROR_WINHTTP_OPERATION_CANCELLED && handle_.aborted()) return closedError();
    return Error("websocket " + std::string(step) + ": " + systemText(code));
  }

  // Drops the connection unless cancelled within `limit`.
  std::shared_ptr<asio::steady_timer> watch(const asio::any_io_executor& executor, Duration limit) {
    auto timer = std::make_shared<asio::steady_timer>(executor, limit);
    timer->async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) {
        self->timedOut_ = true;
        self->drop();
      }
    });
    return timer;
  }

  // What the reader thread hands back: a message or why there is none, and
  // the close status to send when the read ended the connection.
  struct Received {
    Result<WebSocketMessage> Message;
    std::optional<std::uint16_t> CloseWith;
  };

  // One whole message, its fragments joined; runs on the reader thread.
  Received receiveMessage() {
    WebSocketMessage message;
    const std::size_t limit = readLimit_;
    for (;;) {
      const std::size_t have = message.Data.size();
      // One byte past the limit is asked for, to tell a message of exactly
      // the limit from a larger one.
      const std::size_t want = std::min(kReceiveChunk, limit + 1 - have);
      message.Data.resize(have + want);
      DWORD got = 0;
      WINHTTP_WEB_SOCKET_BUFFER_TYPE type{};
      DWORD code = handle_.use(
          [&](HINTERNET h) {
            return WinHttpWebSocketReceive(h, message.Data.data() + have, static_cast<DWORD>(want), &got, &type);
          },
          DWORD{ERROR_WINHTTP_OPERATION_CANCELLED});
      if (code != NO_ERROR) {
        broken_ = true;
        return {fail(failure(code, "read")), std::nullopt};
      }
      message.Data.resize(have + got);
      if (type == WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE) return peerClosed();
      if (message.Data.size() > limit) {
        broken_ = true;
        return {fail(Error("websocket: read limit exceeded (message larger than " + std::to_string(limit) + " bytes)")),
                kCloseTooBig};
      }
      if (type == WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE || type == WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE) {
        message.Kind = type == WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE ? MessageKind::Text : MessageKind::Binary;
        if (message.Data.capacity() > 2 * message.Data.size() + kReceiveChunk) message.Data.shrink_to_fit();
        return {std::move(message), std::nullopt};
      }
    }
  }

  // The peer's close frame arrived: note its status; the answer carries the
  // same status, as the closing handshake asks.
  Received peerClosed() {
    USHORT status = 0;
    char reason[WINHTTP_WEB_SOCKET_MAX_CLOSE_REASON_LENGTH];
    DWORD reasonLength = 0;
    DWORD code = handle_.use(
        [&](HINTERNET h) { return WinHttpWebSocketQueryCloseStatus(h, &status, reason, sizeof reason, &reasonLength); },
        DWORD{ERROR_WINHTTP_OPERATION_CANCELLED});
    std::optional<std::uint16_t> peer;
    if (code == NO_ERROR && status != WINHTTP_WEB_SOCKET_EMPTY_CLOSE_STATUS) peer = status;
    {
      std::lock_guard lock(mu_);
      peerClose_ = peer.value_or(static_cast<std::uint16_t>(WINHTTP_WEB_SOCKET_EMPTY_CLOSE_STATUS));
    }
    broken_ = true;
    std::string text = "websocket: closed by the peer";
    if (peer) text += " (status " + std::to_string(*peer) + ")";
    return {fail(Error(text)), peer.value_or(kCloseNormal)};
  }

  GuardedHandle handle_;
  asio::thread_pool reader_{1};
  asio::thread_pool writer_{1};
  std::atomic<std::size_t> readLimit_{kMaxMessageBytes};
  std::atomic<bool> timedOut_{false};
  std::atomic<bool> broken_{false};
  std::atomic<bool> closeSent_{false};
  mutable std::mutex mu_;
  std::optional<std::uint16_t> peerClose_;
};

}  // namespace

std::shared_ptr<WebSocketConnection> adoptWinHttpWebSocket(HINTERNET handle) {
  return std::make_shared<WinHttpWebSocket>(handle);
}

}  // namespace tarnwick::net
