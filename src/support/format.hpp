// Text formatting that the program's messages rely on.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace tarnwick {

// A double-quoted literal: quotes, backslashes and non-printable characters
// escaped; printable characters of valid UTF-8 kept as they are.
std::string quote(std::string_view text);

// The text with only its control characters (C0, DEL, C1) and the bytes that
// are not valid UTF-8 escaped as quote() escapes them, without quotes around
// it; everything else, quotes, backslashes and printable non-ASCII text
// included, is kept. For text from outside (the backend, a remote agent)
// shown on the user's terminal, where a control character could start an
// escape sequence that moves the cursor, clears the screen or retitles the
// window.
std::string escapeControls(std::string_view text);

// A duration with units: 0s, 45s, 1m0s, 1m5s, 1h0m5s, 1.5s, 250ms.
std::string formatDuration(std::chrono::nanoseconds d);

}  // namespace tarnwick
