// ASCII letter case, for texts whose rules are ASCII-only (flag values,
// protocol keys before any Unicode folding, tool output).
#pragma once

namespace tarnwick {

// 'A'..'Z' become 'a'..'z'; every other byte is returned as it is.
constexpr char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace tarnwick
