// The lower bound for any relay hop, used as the hub relay benchmark's
// reference: a plain TCP proxy between a client and a port, with no framing,
// no protocol and no event library. It pays what every hop pays (one more
// process woken, one more read and write each way) and nothing else.
//
// Usage: bench_tcp_proxy PORT
// It listens on 127.0.0.1 (port 0: the system picks one) and prints its port
// on standard output. For each connection, one after another, it connects to
// 127.0.0.1:PORT and copies bytes both ways, in reads of up to 64 KiB, until
// either side ends; then it closes both. It runs until it is killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr std::size_t kReadSize = 64 << 10;

bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void noDelay(int socket) {
  int on = 1;
  ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);  // as the hub does
}

int connectTo(unsigned short port) {
  int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (socket < 0 || ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (socket >= 0) ::close(socket);
    return -1;
  }
  noDelay(socket);
  return socket;
}

void carry(int client, int upstream) {
  static char buffer[kReadSize];
  pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || !writeAll(fds[1 - i].fd, buffer, static_cast<std::size_t>(n))) return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const long target = argc == 2 ? std::strtol(argv[1], nullptr, 10) : 0;
  if (target <= 0 || target > 65535) {
    std::fprintf(stderr, "usage: bench_tcp_proxy PORT\n");
    return 2;
  }
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 16) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("tcp proxy: listen");
    return 1;
  }
  std::printf("%u\n", static_cast<unsigned>(ntohs(address.sin_port)));
  std::fflush(stdout);
  for (;;) {
    int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::perror("tcp proxy: accept");
      return 1;
    }
    noDelay(client);
    int upstream = connectTo(static_cast<unsigned short>(target));
    if (upstream >= 0) {
      carry(client, upstream);
      ::close(upstream);
    }
    ::close(client);
  }
}
