// What the benchmarks measure on an authenticated protocol client, however
// it reaches the agent (straight to its port, or through a relay): the
// output throughput of a session's program, and the one-byte echo round
// trip of a raw-mode program.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/ws_client.hpp"
#include "output_counter.hpp"
#include "support.hpp"
#include "protocol/protocol.hpp"

namespace tarnwick::bench {

// Seconds from "openSession" of script until its "exit"; output bytes
// counted into bytes.
inline double sessionThroughput(testing::WsTestClient& client, const std::string& script, std::size_t& bytes) {
  OpenSessionPayload request{80, 25, std::nullopt, script};
  auto started = Clock::now();
  must(client.send(kTypeOpenSession, request), "openSession");
  bytes = 0;
  // Counted by walking the TCP stream's frames, so that the measurement is
  // of the agent rather than of a per-message client.
  runTask(client.context(), [](TcpStream& stream, std::size_t& total) -> boost::asio::awaitable<void> {
    if (auto ec = co_await countOutputUntilExit(stream, total)) die("read: " + ec.message());
  }(client.socket().stream().next_layer(), bytes));
  return seconds(Clock::now() - started);
}

// Writes one input byte to session id and waits for output, `trips` times;
// microseconds.
inline boost::asio::awaitable<void> sessionTrips(PlainWebSocket& socket, std::uint32_t id, int trips,
                                                 std::vector<double>& out) {
  const Bytes frame = encodeInput(id, asBytes("k"));
  for (int i = 0; i < trips; ++i) {
    auto sent = Clock::now();
    auto written = co_await socket.write(MessageKind::Binary, frame, std::chrono::seconds(10));
    if (!written) die("write: " + written.error().message());
    for (;;) {
      auto message = co_await socket.read();
      if (!message) die("read: " + message.error().message());
      if (message->Kind == MessageKind::Binary && decodeOutput(asBytes(message->Data)).Data.size() >= 1) break;
    }
    out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
  }
}

struct EchoResult {
  double p50 = 0, p99 = 0;
};

// Opens a session of script (one that switches its terminal to raw mode and
// echoes), lets it settle and warms up with ten trips, then times `trips`.
inline EchoResult sessionEcho(testing::WsTestClient& client, const std::string& script, int trips) {
  namespace asio = boost::asio;
  std::uint32_t id = must(client.openSession(80, 25, script), "openSession");
  std::vector<double> warm, samples;
  runTask(client.context(), [](PlainWebSocket& socket, std::uint32_t sid, std::vector<double>& w) -> asio::awaitable<void> {
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(300));
    co_await pause.async_wait(asio::use_awaitable);
    co_await sessionTrips(socket, sid, 10, w);
  }(client.socket(), id, warm));
  runTask(client.context(), sessionTrips(client.socket(), id, trips, samples));
  return {percentile(samples, 0.5), percentile(samples, 0.99)};
}

}  // namespace tarnwick::bench
