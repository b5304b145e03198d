// Text for the user on the standard streams, written as it is.
#pragma once

#include <cstdio>
#include <string_view>

namespace tarnwick {

// Writes the bytes of text to stream (stdout or stderr) unchanged, embedded
// NULs included, with no formatting and no added newline, and flushes it so
// the text is seen at once (progress dots, a banner before log lines).
void writeText(std::FILE* stream, std::string_view text);

}  // namespace tarnwick
