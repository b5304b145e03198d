// Text formatting that the program's messages rely on.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace tarnwick {

// A double-quoted literal: quotes, backslashes and non-printable characters
// escaped; printable characters of valid UTF-8 kept as they are.
std::string quote(std::string_view text);

// A duration with units: 0s, 45s, 1m0s, 1m5s, 1h0m5s, 1.5s, 250ms.
std::string formatDuration(std::chrono::nanoseconds d);

}  // namespace tarnwick
