// The Windows WebSocket dial (ws://: Beast over TCP) and the connection it
// returns, against a small Beast server on loopback in the same program
// (one connection per test, served by a script on a thread of its own).
#include "net/http_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <functional>
#include <thread>

#include "common/client_frames.hpp"
#include "common/io_run.hpp"

namespace tarnwick {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using testing::clientFrames;
using testing::runIo;
using testing::runIoUntil;

using ServerSocket = websocket::stream<tcp::socket>;

// Accepts one connection on 127.0.0.1 and runs the script on it. The script
// must end once the client has gone (a read then fails).
class PeerServer {
 public:
  using Script = std::function<void(tcp::socket&)>;

  explicit PeerServer(Script script) : acceptor_(context_, {asio::ip::make_address_v4("127.0.0.1"), 0}) {
    acceptor_.non_blocking(true);
    thread_ = std::thread([this, script = std::move(script)] {
      tcp::socket socket(context_);
      for (;;) {
        boost::system::error_code ec;
        acceptor_.accept(socket, ec);
        if (!ec) break;
        if (stop_) return;
        std::this_thread::sleep_for(10ms);
      }
      socket.non_blocking(false);
      try {
        script(socket);
      } catch (const std::exception& e) {
        // The client's side of the test fails on its own; this says why.
        std::fprintf(stderr, "peer server: %s\n", e.what());
      }
    });
  }
  ~PeerServer() { finish(); }

  // Waits for the script to end.
  void finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  std::string url(std::string_view path = "/agent/ws") const {
    return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + std::string(path);
  }

 private:
  asio::io_context context_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Reads the upgrade request (kept in `request`) and accepts it.
void acceptUpgrade(ServerSocket& ws, http::request<http::empty_body>* request = nullptr) {
  beast::flat_buffer buffer;
  http::request<http::empty_body> upgrade;
  http::read(ws.next_layer(), buffer, upgrade);
  ws.accept(upgrade);
  if (request != nullptr) *request = upgrade;
}

// Reads until the connection ends; returns the status of the client's close
// frame, if one came.
std::optional<std::uint16_t> readUntilEnd(ServerSocket& ws) {
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  while (!ec) {
    ws.read(buffer, ec);
    buffer.consume(buffer.size());
  }
  if (ec == websocket::error::closed) return ws.reason().code;
  return std::nullopt;
}

std::shared_ptr<WebSocketConnection> dial(const std::string& url, net::HeaderList headers = {}) {
  auto client = net::newHttpClient(15s);
  auto result = runIo(client->dialWebSocket(url, std::move(headers)));
  if (!result.Connection) throw std::runtime_error("dial: " + result.Connection.error().message());
  return *result.Connection;
}

Result<> writeText(WebSocketConnection& c, std::string_view text, WebSocketConnection::Duration limit = 10s) {
  return runIo(c.write(MessageKind::Text, asBytes(text), limit));
}

// A read left pending on the io context while the test goes on.
struct PendingRead {
  std::optional<Result<WebSocketMessage>> result;

  explicit PendingRead(std::shared_ptr<WebSocketConnection> c) {
    asio::co_spawn(
        ioContext(),
        [this, c]() -> asio::awaitable<void> { result = co_await c->read(); },
        asio::detached);
  }
  Result<WebSocketMessage> wait(std::chrono::milliseconds limit = 20s) {
    runIoUntil([this] { return result.has_value(); }, limit);
    return *result;
  }
};

TEST(WindowsWebSocket, CarriesWholeTextAndBinaryMessagesBothWays) {
  http::request<http::empty_body> upgrade;
  PeerServer server([&](tcp::socket& socket) {
    ServerSocket ws(std::move(socket));
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& answer) { answer.set("X-Tarnwick-Links", "8"); }));
    acceptUpgrade(ws, &upgrade);
    // Echo, sending everything back in 4 KiB fragments.
    ws.auto_fragment(true);
    ws.write_buffer_bytes(4096);
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    for (;;) {
      ws.read(buffer, ec);
      if (ec) return;
      ws.text(ws.got_text());
      ws.write(buffer.data(), ec);
      if (ec) return;
      buffer.consume(buffer.size());
    }
  });
  auto client = net::newHttpClient(15s);
  auto dialled =
      runIo(client->dialWebSocket(server.url(), {{"Authorization", "Bearer agent-token"}, {"X-Machine-ID", "m-1"}}));
  ASSERT_TRUE(dialled.Connection) << dialled.Connection.error().message();
  auto c = *dialled.Connection;
  // The answer's header fields come with the connection.
  EXPECT_EQ(dialled.header("x-tarnwick-links"), "8");
  EXPECT_EQ(dialled.header("Upgrade"), "websocket");

  // The extra headers as given; no subprotocol, no compression offered.
  EXPECT_EQ(upgrade.target(), "/agent/ws");
  EXPECT_EQ(upgrade["Authorization"], "Bearer agent-token");
  EXPECT_EQ(upgrade["X-Machine-ID"], "m-1");
  EXPECT_EQ(upgrade.count("Sec-WebSocket-Protocol"), 0u);
  EXPECT_EQ(upgrade.count("Sec-WebSocket-Extensions"), 0u);

  std::string large(300 * 1024, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 % 251);
  const std::string binary("\x00\x01\xfe\xff", 4);
  struct Case {
    MessageKind Kind;
    std::string Data;
  };
  for (const Case& sent : {Case{MessageKind::Text, "hello \u00e9"}, Case{MessageKind::Binary, binary},
                           Case{MessageKind::Binary, large}, Case{MessageKind::Text, ""}}) {
    SCOPED_TRACE(sent.Data.size());
    // The read is pending while the write goes out, as on a relay link.
    PendingRead read(c);
    ASSERT_TRUE(runIo(c->write(sent.Kind, asBytes(sent.Data), 10s)));
    auto got = read.wait();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Kind, sent.Kind);
    EXPECT_TRUE(got->Data == sent.Data) << got->Data.size() << " bytes";
  }
  auto closed = runIo(c->close(kCloseNormal, "done", 10s));
  EXPECT_TRUE(closed) << closed.error().message();
  EXPECT_FALSE(writeText(*c, "after close"));
}

// Blocks every thread of the shared blocking pool (as long-running program
// runs do) until released.
class BusyBlockingPool {
 public:
  BusyBlockingPool() {
    for (int i = 0; i < kThreads; ++i) {
      asio::post(blockingPool(), [this] {
        std::unique_lock lock(mu_);
        ++busy_;
        cv_.notify_all();
        cv_.wait(lock, [this] { return released_; });
      });
    }
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [this] { return busy_ == kThreads; });
  }
  ~BusyBlockingPool() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }
  bool allBusy() {
    std::lock_guard lock(mu_);
    return busy_ == kThreads;
  }

 private:
  static constexpr int kThreads = 4;  // the pool's size
  std::mutex mu_;
  std::condition_variable cv_;
  int busy_ = 0;
  bool released_ = false;
};

TEST(WindowsWebSocket, WritesAndCloseDoNotWaitForTheBlockingPool) {
  PeerServer server([&](tcp::socket& socket) {
    ServerSocket ws(std::move(socket));
    acceptUpgrade(ws);
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    for (;;) {
      ws.read(buffer, ec);
      if (ec) return;
      ws.text(ws.got_text());
      ws.write(buffer.data(), ec);
      if (ec) return;
      buffer.consume(buffer.size());
    }
  });
  auto c = dial(server.url());
  BusyBlockingPool busy;
  ASSERT_TRUE(busy.allBusy());
  for (const char* text : {"one", "two", "three"}) {
    PendingRead read(c);
    auto written = writeText(*c, text, 5s);
    ASSERT_TRUE(written) << written.error().message();
    auto got = read.wait(10s);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Data, text);
  }
  auto closed = runIo(c->close(kCloseNormal, "done", 5s));
  EXPECT_TRUE(closed) << closed.error().message();
}

TEST(WindowsWebSocket, MessageOverTheReadLimitClosesWith1009) {
  std::optional<std::uint16_t> clientClose;
  PeerServer server([&](tcp::socket& socket) {
    ServerSocket ws(std::move(socket));
    acceptUpgrade(ws);
    ws.binary(true);
    boost::system::error_code ec;
    ws.write(asio::buffer(std::string(kMaxMessageBytes, 'a')), ec);
    ws.write(asio::buffer(std::string(kMaxMessageBytes + 1, 'b')), ec);
    clientClose = readUntilEnd(ws);
  });
  auto c = dial(server.url());
  auto first = runIo(c->read());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->Data.size(), kMaxMessageBytes);
  auto second = runIo(c->read());
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message().find("limit"), std::string::npos) << second.error().message();
  server.finish();
  ASSERT_TRUE(clientClose.has_value());
  EXPECT_EQ(*clientClose, kCloseTooBig);
}

TEST(WindowsWebSocket, PeerCloseStatusEndsTheRead) {
  PeerServer server([](tcp::socket& socket) {
    ServerSocket ws(std::move(socket));
    acceptUpgrade(ws);
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    ws.read(buffer, ec);
    ws.close(websocket::close_reason(static_cast<websocket::close_code>(4001), "bye"), ec);
    readUntilEnd(ws);
  });
  auto c = dial(server.url());
  EXPECT_FALSE(c->peerCloseStatus());
  PendingRead read(c);
  ASSERT_TRUE(writeText(*c, "close please"));
  auto got = read.wait();
  ASSERT_FALSE(got);
  ASSERT_TRUE(c->peerCloseStatus());
  EXPECT_EQ(*c->peerCloseStatus(), 4001);
}

TEST(WindowsWebSocket, CloseWhileAReadIsPendingEndsBoth) {
  // The relay's keep-alive closes the link while the handler waits in read.
  std::optional<std::uint16_t> clientClose;
  PeerServer server([&](tcp::socket& socket) {
    ServerSocket ws(std::move(socket));
    acceptUpgrade(ws);
    clientClose = readUntilEnd(ws);
  });
  auto c = dial(server.url());
  PendingRead read(c);
  // Both end, and the close frame went out with its status.
  (void)runIo(c->close(kClosePolicyViolation, "ping timeout", 10s));
  auto got = read.wait(10s);
  EXPECT_FALSE(got);
  EXPECT_FALSE(writeText(*c, "after close"));
  server.finish();
  ASSERT_TRUE(clientClose.has_value());
  EXPECT_EQ(*clientClose, kClosePolicyViolation);
}

TEST(WindowsWebSocket, RefusedUpgradeGivesTheStatus) {
  for (unsigned status : {401u, 403u, 502u}) {
    SCOPED_TRACE(status);
    PeerServer server([status](tcp::socket& socket) {
      beast::flat_buffer buffer;
      http::request<http::empty_body> upgrade;
      boost::system::error_code ec;
      http::read(socket, buffer, upgrade, ec);
      http::response<http::string_body> answer(static_cast<http::status>(status), 11);
      answer.body() = "no";
      answer.prepare_payload();
      http::write(socket, answer, ec);
      socket.shutdown(tcp::socket::shutdown_send, ec);
      char discard[256];
      while (!ec) socket.read_some(asio::buffer(discard), ec);
    });
    auto client = net::newHttpClient(15s);
    auto result = runIo(client->dialWebSocket(server.url(), {}));
    ASSERT_FALSE(result.Connection);
    EXPECT_EQ(result.HTTPStatus, static_cast<int>(status));
    EXPECT_EQ(result.header("Content-Length"), "2");
    EXPECT_NE(result.Connection.error().message().find(std::to_string(status)), std::string::npos)
        << result.Connection.error().message();
  }
}

TEST(WindowsWebSocket, DialOfAServerThatNeverAnswersEndsAtTheLimit) {
  PeerServer server([](tcp::socket& socket) {
    // Takes the request and says nothing, until the client gives up.
    char discard[256];
    boost::system::error_code ec;
    while (!ec) socket.read_some(asio::buffer(discard), ec);
  });
  auto client = net::newHttpClient(15s);
  client->setDialLimits({.Connect = 1000ms, .TlsHandshake = 1000ms, .Upgrade = 1000ms});
  const auto start = std::chrono::steady_clock::now();
  auto result = runIo(client->dialWebSocket(server.url(), {}));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(result.Connection);
  EXPECT_EQ(result.HTTPStatus, 0);
  EXPECT_LT(took, 8s) << result.Connection.error().message();
  EXPECT_FALSE(result.Connection.error().message().empty());
}

TEST(WindowsWebSocket, BadURLsAndClosedPortsFail) {
  auto client = net::newHttpClient(15s);
  auto bad = runIo(client->dialWebSocket("http://127.0.0.1:1/agent/ws", {}));
  ASSERT_FALSE(bad.Connection);
  EXPECT_TRUE(bad.Connection.error().is(net::invalidRequestURL())) << bad.Connection.error().message();

  std::uint16_t closedPort = 0;
  {
    asio::io_context context;
    tcp::acceptor probe(context, {asio::ip::make_address_v4("127.0.0.1"), 0});
    closedPort = probe.local_endpoint().port();
  }
  auto refused = runIo(client->dialWebSocket("ws://127.0.0.1:" + std::to_string(closedPort) + "/agent/ws", {}));
  ASSERT_FALSE(refused.Connection);
  EXPECT_EQ(refused.HTTPStatus, 0);
}

TEST(WindowsWebSocket, DropEndsAPendingReadAndLaterCalls) {
  PeerServer server([](tcp::socket& socket) {
    ServerSocket ws(std::move(socket));
    acceptUpgrade(ws);
    readUntilEnd(ws);
  });
  auto c = dial(server.url());
  PendingRead read(c);
  const auto later = std::chrono::steady_clock::now() + 300ms;
  runIoUntil([&] { return std::chrono::steady_clock::now() >= later; });
  EXPECT_FALSE(read.result.has_value());
  c->drop();
  c->drop();
  auto got = read.wait(10s);
  EXPECT_FALSE(got);
  EXPECT_FALSE(writeText(*c, "late"));
  EXPECT_FALSE(runIo(c->ping(10s)));
  EXPECT_FALSE(runIo(c->read()));
}

TEST(WindowsWebSocket, PingWaitsForThePongThatTheReadReceives) {
  std::atomic<int> pings{0};
  PeerServer server([&](tcp::socket& socket) {
    ServerSocket ws(std::move(socket));
    ws.control_callback([&](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping) ++pings;
    });
    acceptUpgrade(ws);
    readUntilEnd(ws);  // (Beast answers each ping while it reads)
  });
  auto c = dial(server.url());
  PendingRead read(c);
  for (int i = 0; i < 2; ++i) {
    auto pinged = runIo(c->ping(5s));
    ASSERT_TRUE(pinged) << pinged.error().message();
  }
  EXPECT_EQ(pings, 2);
  EXPECT_FALSE(read.result.has_value());
  ASSERT_TRUE(runIo(c->close(kCloseNormal, "", 5s)));
}

TEST(WindowsWebSocket, UnansweredPingFailsAndTheConnectionStaysForTheClose) {
  // A peer that keeps TCP up and takes every byte, but answers nothing.
  std::string received;
  PeerServer server([&](tcp::socket& socket) {
    ServerSocket ws(std::move(socket));
    acceptUpgrade(ws);
    char chunk[4096];
    boost::system::error_code ec;
    while (!ec) {
      std::size_t n = ws.next_layer().read_some(asio::buffer(chunk), ec);
      received.append(chunk, n);
    }
  });
  auto c = dial(server.url());
  PendingRead read(c);
  const auto start = std::chrono::steady_clock::now();
  auto pinged = runIo(c->ping(1s));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(pinged);
  EXPECT_EQ(pinged.error().message(), "no pong within 1s");
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 5s);
  // Still open: the caller closes with its reason.
  (void)runIo(c->close(kClosePolicyViolation, "ping timeout", 2s));
  EXPECT_FALSE(read.wait(10s));
  server.finish();
  auto frames = clientFrames(received);
  ASSERT_EQ(frames.size(), 2u) << received.size() << " bytes";
  EXPECT_EQ(frames[0].first, 0x9);
  EXPECT_EQ(frames[1].first, 0x8);
  EXPECT_EQ(frames[1].second, std::string("\x03\xf0", 2) + "ping timeout");
}

TEST(WindowsWebSocket, WriteThatCannotFinishInTimeDropsTheConnection) {
  std::atomic<bool> release{false};
  PeerServer server([&](tcp::socket& socket) {
    ServerSocket ws(std::move(socket));
    acceptUpgrade(ws);
    // Reads nothing until the test is done, so the client's sends back up.
    while (!release) std::this_thread::sleep_for(20ms);
  });
  auto client = net::newHttpClient(15s);
  client->setDialLimits({.Upgrade = 2000ms});
  auto dialled = runIo(client->dialWebSocket(server.url(), {}));
  ASSERT_TRUE(dialled.Connection) << dialled.Connection.error().message();
  auto c = *dialled.Connection;
  const std::string chunk(1 << 20, 'x');
  std::optional<Error> failure;
  for (int i = 0; i < 256 && !failure; ++i) {
    auto written = runIo(c->write(MessageKind::Binary, asBytes(chunk), 500ms));
    if (!written) failure = written.error();
  }
  release = true;
  ASSERT_TRUE(failure) << "256 MiB went out to a peer that reads nothing";
  EXPECT_EQ(failure->message(), "i/o timeout");
  EXPECT_FALSE(writeText(*c, "after the time-out"));
}

}  // namespace
}  // namespace tarnwick
