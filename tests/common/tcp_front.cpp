#include "common/tcp_front.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <future>

namespace tarnwick::testing {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct Pair {
  tcp::socket Client;
  tcp::socket Backend;
  void close() {
    boost::system::error_code ignored;
    Client.close(ignored);
    Backend.close(ignored);
  }
};

// One direction; when it ends, both sockets close (ending the other).
asio::awaitable<void> carry(std::shared_ptr<Pair> pair, tcp::socket& from, tcp::socket& to) {
  std::array<char, 16384> buffer;
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buffer), use_tuple);
    if (ec) break;
    auto [written, sent] = co_await asio::async_write(to, asio::buffer(buffer.data(), n), use_tuple);
    if (written) break;
  }
  pair->close();
}

asio::awaitable<void> serve(tcp::socket client, std::vector<std::uint16_t> order,
                            std::vector<std::weak_ptr<void>>& carried) {
  auto executor = client.get_executor();
  auto pair = std::make_shared<Pair>(Pair{std::move(client), tcp::socket(executor)});
  carried.push_back(pair);
  for (std::uint16_t port : order) {
    pair->Backend = tcp::socket(executor);
    auto [ec] = co_await pair->Backend.async_connect({asio::ip::address_v4::loopback(), port}, use_tuple);
    if (ec) continue;
    asio::co_spawn(executor, carry(pair, pair->Backend, pair->Client), asio::detached);
    co_await carry(pair, pair->Client, pair->Backend);
    co_return;
  }
  pair->close();  // no backend answered
}

}  // namespace

TcpFront::TcpFront(std::vector<std::uint16_t> backends)
    : acceptor_(io_, {asio::ip::address_v4::loopback(), 0}), backends_(std::move(backends)) {
  port_ = acceptor_.local_endpoint().port();
  asio::co_spawn(
      io_,
      [this]() -> asio::awaitable<void> {
        for (std::size_t next = 0;; ++next) {
          auto [ec, socket] = co_await acceptor_.async_accept(use_tuple);
          if (ec) co_return;
          if (held_) continue;  // closed with the socket
          std::vector<std::uint16_t> order;
          for (std::size_t i = 0; i < backends_.size(); ++i) order.push_back(backends_[(next + i) % backends_.size()]);
          asio::co_spawn(io_, serve(std::move(socket), std::move(order), carried_), asio::detached);
        }
      },
      asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

void TcpFront::cut() {
  std::promise<void> done;
  asio::post(io_, [this, &done] {
    for (auto& weak : carried_) {
      if (auto pair = std::static_pointer_cast<Pair>(weak.lock())) pair->close();
    }
    carried_.clear();
    done.set_value();
  });
  done.get_future().wait();
}

TcpFront::~TcpFront() {
  io_.stop();
  thread_.join();
}

}  // namespace tarnwick::testing
