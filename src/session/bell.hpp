// Terminal bells in a session's output: the scanner that finds them, and the
// process-wide place a session reports them to (the backend's notifier in
// backend mode, nothing otherwise).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "support/bytes.hpp"

namespace tarnwick {

// Scanner states, carried from one chunk to the next.
inline constexpr std::uint8_t kBellGround = 0;     // ordinary output
inline constexpr std::uint8_t kBellEscape = 1;     // ESC seen in ground
inline constexpr std::uint8_t kBellString = 2;     // inside ESC P ... or ESC ] ...
inline constexpr std::uint8_t kBellStringEsc = 3;  // ESC seen inside such a string

struct BellScan {
  std::uint8_t State = kBellGround;
  std::size_t Count = 0;  // bells found in the chunk
};

// One pass over a chunk from the given state: BEL in ground output counts;
// a BEL that ends a device-control or operating-system-command string
// (opened by ESC P or ESC ]) does not, nor does a BEL right after ESC.
BellScan scanBells(std::uint8_t state, ByteView chunk) noexcept;

// Where a session's bells go. trigger runs on the io thread and must return
// at once: the session's output waits for it.
class BellReporter {
 public:
  virtual ~BellReporter() = default;
  virtual void trigger(std::string_view sessionName) = 0;
};

// The process-wide reporter that every session's read loop consults; absent
// unless serve installs one in backend mode, before any session starts.
void installBellNotifier(std::shared_ptr<BellReporter> notifier);
BellReporter* currentBellNotifier() noexcept;

}  // namespace tarnwick
