// TCP socket settings the system offers beyond what Asio exposes.
#pragma once

#include <cstdint>

namespace tarnwick::platform {

// While hold is on, the system keeps partial segments of the socket back
// because more data follows at once, so that a burst of small writes leaves
// in full segments; turning it off sends whatever is held immediately. A
// socket that never holds keeps its no-delay behaviour. Where the system has
// no such setting this does nothing (writes go out as they are made).
// Best effort: a failure changes only how the bytes are segmented.
void holdSegments(std::intptr_t socket, bool hold);

}  // namespace tarnwick::platform
