#include "platform/socket.hpp"

namespace tarnwick::platform {

// Windows sockets have no setting to hold partial segments: writes go out as
// they are made (the connection runs without Nagle's delay).
void holdSegments(std::intptr_t socket, bool hold) {
  (void)socket;
  (void)hold;
}

}  // namespace tarnwick::platform
