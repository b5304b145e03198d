// A small round-robin TCP front for tests of several hub nodes: each new
// connection goes to the next backend port in turn, skipping ports that
// refuse, and bytes are carried both ways until either side ends. It can
// also be held: while held it takes connections and closes them at once,
// as a front with no backend up would; and it can cut every connection it
// carries, as a network that drops them would.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <functional>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace tarnwick::testing {

class TcpFront {
 public:
  explicit TcpFront(std::vector<std::uint16_t> backends);
  ~TcpFront();
  TcpFront(const TcpFront&) = delete;
  TcpFront& operator=(const TcpFront&) = delete;

  std::uint16_t port() const { return port_; }
  void hold(bool held) { held_ = held; }
  // Closes every connection carried so far, both sides, without a word to
  // either; returns once they are closed.
  void cut();

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::vector<std::uint16_t> backends_;
  std::uint16_t port_ = 0;
  std::atomic<bool> held_{false};
  std::vector<std::weak_ptr<void>> carried_;  // io thread only: each a Pair
  std::thread thread_;
};

}  // namespace tarnwick::testing
