// The hub's read-ahead stream on a real loopback connection: one receive
// takes all that has arrived, the readers get every byte once and in order
// whatever sizes they ask for, nothing stays kept once taken, and a read of
// an empty socket still waits, and ends with the peer's end of stream. It
// tells a whole WebSocket message that has arrived from part of one.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cstdint>
#include <string>

#include "common/io_run.hpp"
#include "hub/http/read_ahead.hpp"

namespace tarnwick::testing {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using hub::ReadAheadStream;

std::string pattern(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(i * 7 % 251);
  return out;
}

struct Connected {
  tcp::socket client;
  ReadAheadStream server;
};

asio::awaitable<Connected> connectPair() {
  auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(executor, {asio::ip::make_address_v4("127.0.0.1"), 0});
  tcp::socket client(executor);
  co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  tcp::socket accepted = co_await acceptor.async_accept(asio::use_awaitable);
  co_return Connected{std::move(client), ReadAheadStream(TcpStream(std::move(accepted)))};
}

asio::awaitable<void> readEverything(std::size_t burstBytes) {
  Connected c = co_await connectPair();
  // What has arrived is taken in one receive: a small read keeps the rest.
  const std::string burst = pattern(burstBytes);
  co_await asio::async_write(c.client, asio::buffer(burst), asio::use_awaitable);
  std::string first(1536, '\0');
  std::size_t n = co_await c.server.async_read_some(asio::buffer(first), asio::use_awaitable);
  EXPECT_EQ(n, 1536u);
  EXPECT_EQ(c.server.kept(), burst.size() - 1536);

  // Reads of every size, one larger than what is left, across bursts.
  const std::string rest = pattern(200000);
  std::string sent = burst + rest, got = first;
  co_await asio::async_write(c.client, asio::buffer(rest), asio::use_awaitable);
  const std::size_t sizes[] = {10, 2576, 1, 70000, 1536, 4108};
  for (std::size_t i = 0; got.size() < sent.size(); ++i) {
    std::string piece(sizes[i % std::size(sizes)], '\0');
    n = co_await c.server.async_read_some(asio::buffer(piece), asio::use_awaitable);
    EXPECT_GT(n, 0u);
    got.append(piece, 0, n);
  }
  EXPECT_TRUE(got == sent) << "the bytes read differ from the bytes sent";
  EXPECT_EQ(c.server.kept(), 0u);
}

asio::awaitable<void> waitThenEnd() {
  Connected c = co_await connectPair();
  // Nothing there: the read waits for the next byte...
  std::size_t n = 0;
  std::string one(8, '\0');
  bool read = false;
  auto executor = co_await asio::this_coro::executor;
  c.server.async_read_some(asio::buffer(one), [&](boost::system::error_code, std::size_t bytes) {
    n = bytes;
    read = true;
  });
  asio::steady_timer pause(executor, std::chrono::milliseconds(100));
  co_await pause.async_wait(asio::use_awaitable);
  EXPECT_FALSE(read);
  const std::string x = "x";
  co_await asio::async_write(c.client, asio::buffer(x), asio::use_awaitable);
  for (int i = 0; i < 100 && !read; ++i) {
    pause.expires_after(std::chrono::milliseconds(10));
    co_await pause.async_wait(asio::use_awaitable);
  }
  EXPECT_TRUE(read);
  EXPECT_EQ(one.substr(0, n), "x");

  // ...and the peer's end of stream ends the next one.
  c.client.close();
  boost::system::error_code ec;
  co_await c.server.async_read_some(asio::buffer(one), asio::redirect_error(asio::use_awaitable, ec));
  EXPECT_EQ(ec, asio::error::eof);
}

// A WebSocket frame's bytes: FIN and opcode, the payload length in its
// shortest form, a masking key when masked (the payload is not masked: the
// scan never looks at it).
std::string frame(unsigned finAndOpcode, std::size_t length, bool masked) {
  std::string out(1, static_cast<char>(finAndOpcode));
  const char mask = masked ? '\x80' : '\0';
  if (length < 126) {
    out += static_cast<char>(mask | static_cast<char>(length));
  } else if (length <= 0xFFFF) {
    out += static_cast<char>(mask | 126);
    for (int shift = 8; shift >= 0; shift -= 8) out += static_cast<char>(length >> shift);
  } else {
    out += static_cast<char>(mask | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>(static_cast<std::uint64_t>(length) >> shift);
  }
  if (masked) out += "\x11\x22\x33\x44";
  return out + std::string(length, '\x81');  // payload bytes that look like headers
}

// Where the last whole message ends in a stream of frames: after the FIN
// frame of a data message, not after a control frame, a frame without FIN
// or within a frame; fed in pieces of every size, the answers are the same.
TEST(ReadAheadStream, FrameScanFindsTheEndsOfWholeMessages) {
  struct Case {
    const char* name;
    std::string stream;
    std::size_t lastMessageEnd;
  };
  const std::string text = frame(0x81, 5, true), binary = frame(0x82, 300, false), big = frame(0x82, 70000, true);
  const std::string fragment = frame(0x01, 10, true), ping = frame(0x89, 4, true);
  const Case cases[] = {
      {"nothing yet", "", 0},
      {"a text message", text, text.size()},
      {"a binary one with a 16-bit length", binary, binary.size()},
      {"a masked one with a 64-bit length", big, big.size()},
      {"an empty message", frame(0x81, 0, true), 6},
      {"two messages", text + binary, text.size() + binary.size()},
      {"a message and half a header", text + binary.substr(0, 1), text.size()},
      {"a message and part of a payload", text + binary.substr(0, 100), text.size()},
      {"a ping after it", text + ping, text.size()},
      {"a ping, then a message", ping + text, ping.size() + text.size()},
      {"the first fragment of a message", fragment, 0},
      {"its last fragment", fragment + frame(0x80, 3, true), fragment.size() + 9},
      {"a pong between fragments", fragment + frame(0x8A, 0, true), 0},
  };
  for (const Case& c : cases) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{4096}}) {
      ReadAheadStream::FrameScan scan;
      for (std::size_t at = 0; at < c.stream.size(); at += piece) {
        const std::size_t n = std::min(piece, c.stream.size() - at);
        scan.feed(reinterpret_cast<const unsigned char*>(c.stream.data() + at), n);
      }
      EXPECT_EQ(scan.lastMessageEnd(), c.lastMessageEnd) << c.name << ", fed " << piece << " bytes at a time";
    }
  }
}

asio::awaitable<void> waitingMessages() {
  Connected c = co_await connectPair();
  // Two whole messages and part of a third arrive; the reader takes the
  // first one's bytes: the second waits whole.
  const std::string first = frame(0x82, 4096, true), second = frame(0x82, 4096, false), third = frame(0x82, 4096, true);
  std::string sent = first + second + third.substr(0, 2000);
  co_await asio::async_write(c.client, asio::buffer(sent), asio::use_awaitable);
  std::string taken(first.size(), '\0');
  co_await asio::async_read(c.server, asio::buffer(taken), asio::use_awaitable);
  EXPECT_TRUE(c.server.messageWaiting());
  // The second taken: only part of the third is there.
  taken.resize(second.size());
  co_await asio::async_read(c.server, asio::buffer(taken), asio::use_awaitable);
  EXPECT_FALSE(c.server.messageWaiting());
  // That part taken too: nothing is kept, and nothing waits.
  taken.resize(2000);
  co_await asio::async_read(c.server, asio::buffer(taken), asio::use_awaitable);
  EXPECT_FALSE(c.server.messageWaiting());
  EXPECT_EQ(c.server.kept(), 0u);
}

TEST(ReadAheadStream, AWholeMessageWaitsOnlyWhenItHasArrivedWhole) { runIo(waitingMessages()); }

TEST(ReadAheadStream, ReadersGetEveryByteOnceWhateverTheyAskForAndNothingStaysKept) {
  runIo(readEverything(40000));  // well within what loopback takes before a read
}

TEST(ReadAheadStream, AnEmptySocketIsWaitedForAndItsEndEndsTheRead) { runIo(waitThenEnd()); }

}  // namespace
}  // namespace tarnwick::testing
