#include "platform/socket.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace tarnwick::platform {

void holdSegments(std::intptr_t socket, bool hold) {
#ifdef TCP_CORK
  int on = hold ? 1 : 0;
  ::setsockopt(static_cast<int>(socket), IPPROTO_TCP, TCP_CORK, &on, sizeof on);
#else
  (void)socket;
  (void)hold;
#endif
}

}  // namespace tarnwick::platform
