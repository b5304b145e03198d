// The escape sequence of the attach client: tilde then full stop, typed at
// the start of a line, leaves the remote session. escapeWatcher finds it in
// the typed bytes as they arrive, one read at a time.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick {

struct escapeWatcher {
  bool atLineStart = true;    // the next typed byte begins a line
  bool pendingTilde = false;  // a tilde at the start of a line, held back

  struct Outcome {
    std::string Send;      // the bytes to send, possibly none
    bool Escaped = false;  // the sequence was completed; later bytes dropped
  };

  // Looks at the bytes of one read. State carries over to the next read: a
  // tilde held at the end of one read is decided by the next read's first
  // byte.
  Outcome process(std::string_view input);
};

escapeWatcher newEscapeWatcher();

}  // namespace tarnwick
