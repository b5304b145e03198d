// Reading back what a WebSocket client sent, from the raw bytes.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace tarnwick::testing {

// The whole frames among the bytes, each as (opcode, unmasked payload).
// Short frames only (payloads under 126 bytes, as control frames are): a
// longer one ends the list.
inline std::vector<std::pair<int, std::string>> clientFrames(const std::string& bytes) {
  std::vector<std::pair<int, std::string>> frames;
  std::size_t at = 0;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  while (at + 6 <= bytes.size()) {
    int opcode = byte(at) & 0x0f;
    std::size_t length = byte(at + 1) & 0x7f;
    std::size_t mask = at + 2, payload = at + 6;
    if (length > 125 || payload + length > bytes.size()) break;
    std::string data;
    for (std::size_t i = 0; i < length; ++i) data += static_cast<char>(byte(payload + i) ^ byte(mask + i % 4));
    frames.emplace_back(opcode, data);
    at = payload + length;
  }
  return frames;
}

}  // namespace tarnwick::testing
