// The hub's read-ahead stream on a real loopback connection: one receive
// takes all that has arrived, the readers get every byte once and in order
// whatever sizes they ask for, nothing stays kept once taken, and a read of
// an empty socket still waits, and ends with the peer's end of stream.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <string>

#include "common/io_run.hpp"
#include "hub/read_ahead.hpp"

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

TEST(ReadAheadStream, ReadersGetEveryByteOnceWhateverTheyAskForAndNothingStaysKept) {
  runIo(readEverything(40000));  // well within what loopback takes before a read
}

TEST(ReadAheadStream, AnEmptySocketIsWaitedForAndItsEndEndsTheRead) { runIo(waitThenEnd()); }

}  // namespace
}  // namespace tarnwick::testing
