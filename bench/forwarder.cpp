// The lower bound for any terminal relay, used as the end-to-end benchmark's
// reference: a plain forwarder between a pseudo terminal and a loopback TCP
// connection, with no framing, no protocol and no event library.
//
// It listens on 127.0.0.1 (port 0: the system picks one) and prints the port
// on standard output. For each connection, one after another: the client
// sends the program's path and a newline; the forwarder starts it in a new
// pseudo terminal and then copies terminal output to the socket and socket
// input to the terminal, in reads of 4,096 bytes, until the terminal's
// output ends or the client closes. It then closes the connection and ends
// and reaps the program.
// It runs until it is killed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr std::size_t kReadSize = 4096;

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

// The program's path: everything up to the first newline.
bool readRequest(int socket, std::string& program) {
  char c;
  for (;;) {
    ssize_t n = ::read(socket, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (c == '\n') return !program.empty();
    program.push_back(c);
  }
}

// Starts program in a new terminal of 80x25; the controlling side, or -1.
int startInTerminal(const std::string& program, pid_t& pid) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return -1;
  char name[128];
  if (::ptsname_r(master, name, sizeof name) != 0) return -1;
  struct winsize ws{};
  ws.ws_col = 80;
  ws.ws_row = 25;
  ::ioctl(master, TIOCSWINSZ, &ws);
  pid = ::fork();
  if (pid == 0) {
    ::setsid();
    int slave = ::open(name, O_RDWR);  // becomes the controlling terminal
    if (slave < 0) ::_exit(127);
    ::dup2(slave, 0);
    ::dup2(slave, 1);
    ::dup2(slave, 2);
    if (slave > 2) ::close(slave);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    ::execv(argv[0], argv);
    ::_exit(127);
  }
  if (pid < 0) {
    ::close(master);
    return -1;
  }
  return master;
}

void serve(int socket) {
  std::string program;
  if (!readRequest(socket, program)) return;
  pid_t pid = -1;
  int master = startInTerminal(program, pid);
  if (master < 0) return;
  char buffer[kReadSize];
  pollfd fds[2] = {{master, POLLIN, 0}, {socket, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) {
      // Linux answers EIO once the program and everything it started have
      // let go of the terminal and its output has been read.
      ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || !writeAll(socket, buffer, static_cast<std::size_t>(n))) break;
    }
    if (fds[1].revents != 0) {
      ssize_t n = ::read(socket, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // the client has gone: the session ends
      if (!writeAll(master, buffer, static_cast<std::size_t>(n))) break;
    }
  }
  ::close(master);
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

int main() {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 16) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("forwarder: listen");
    return 1;
  }
  std::printf("%u\n", static_cast<unsigned>(ntohs(address.sin_port)));
  std::fflush(stdout);
  for (;;) {
    int socket = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (socket < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::perror("forwarder: accept");
      return 1;
    }
    int on = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);  // as the agent does
    serve(socket);
    ::close(socket);
  }
}
