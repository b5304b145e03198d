#include "platform/socket.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace tarnwick {
namespace {

// A connected loopback TCP pair without Nagle's delay, as the agent's
// connections are.
struct LoopbackPair {
  int sender = -1, receiver = -1;
  LoopbackPair() {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener, 1), 0);
    EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    sender = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(::connect(sender, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    receiver = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    int on = 1;
    ::setsockopt(sender, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  ~LoopbackPair() {
    ::close(sender);
    ::close(receiver);
  }
  bool arrivesWithin(int milliseconds) const {
    pollfd p{receiver, POLLIN, 0};
    return ::poll(&p, 1, milliseconds) == 1;
  }
  std::string receive() const {
    char buffer[64];
    ssize_t n = ::recv(receiver, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  }
};

TEST(Socket, HeldPartialSegmentsLeaveWhenReleased) {
  LoopbackPair pair;
  ASSERT_GE(pair.receiver, 0);
  // Without a hold, a small write leaves at once.
  ASSERT_EQ(::send(pair.sender, "a", 1, 0), 1);
  ASSERT_TRUE(pair.arrivesWithin(2000));
  EXPECT_EQ(pair.receive(), "a");

  // Held: small writes wait for more (the system holds them up to 200 ms).
  platform::holdSegments(pair.sender, true);
  ASSERT_EQ(::send(pair.sender, "bc", 2, 0), 2);
  ASSERT_EQ(::send(pair.sender, "d", 1, 0), 1);
  EXPECT_FALSE(pair.arrivesWithin(50)) << "a held partial segment left";
  // Released: what was held leaves at once, in one piece.
  platform::holdSegments(pair.sender, false);
  ASSERT_TRUE(pair.arrivesWithin(150));
  EXPECT_EQ(pair.receive(), "bcd");

  // And the socket is back to sending small writes at once.
  ASSERT_EQ(::send(pair.sender, "e", 1, 0), 1);
  ASSERT_TRUE(pair.arrivesWithin(150));
  EXPECT_EQ(pair.receive(), "e");
}

}  // namespace
}  // namespace tarnwick
