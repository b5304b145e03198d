// Streaming conversion between UTF-8 and UTF-16 for text that arrives in
// pieces, such as console writes and reads: a character split across two
// pieces is carried over to the next one. Anything that is not a character
// (invalid UTF-8, an unpaired surrogate) becomes U+FFFD, the way a terminal
// shows it, and never takes the character after it along.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwick {

class Utf8ToUtf16 {
 public:
  // Appends the UTF-16 of bytes to out. A sequence that bytes end inside
  // waits for the next call. Each maximal part of an ill-formed sequence
  // gives one U+FFFD.
  void decode(std::string_view bytes, std::u16string& out);

 private:
  char pending_[4] = {};
  std::size_t pendingSize_ = 0;
};

class Utf16ToUtf8 {
 public:
  // Appends the UTF-8 of units to out. A high surrogate at the end waits for
  // its low surrogate in the next call; a surrogate without its pair gives
  // U+FFFD.
  void encode(std::u16string_view units, std::string& out);

 private:
  char16_t highSurrogate_ = 0;  // 0: none held
};

}  // namespace tarnwick
