// Text for the user on the standard streams, written as it is.
#pragma once

#include <cstdio>
#include <string_view>

namespace tarnwick {

// Writes the bytes of text to stream (stdout or stderr) unchanged, embedded
// NULs included, with no formatting and no added newline, and flushes it so
// the text is seen at once (progress dots, a banner before log lines).
void writeText(std::FILE* stream, std::string_view text);

// Takes the text for stream when that stream is a console which is written
// otherwise than with bytes (true), or leaves it to the C stream (false).
using ConsoleTextWriter = bool (*)(std::FILE* stream, std::string_view text);
// Sends every later writeText through writer first; set once, at start.
void setConsoleTextWriter(ConsoleTextWriter writer);

}  // namespace tarnwick
