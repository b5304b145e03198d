#include "session/bell.hpp"

namespace tarnwick {
namespace {

constexpr std::uint8_t kBEL = 0x07;
constexpr std::uint8_t kESC = 0x1B;
constexpr std::uint8_t kST = 0x9C;

std::shared_ptr<BellReporter>& processNotifier() {
  static std::shared_ptr<BellReporter> notifier;
  return notifier;
}

}  // namespace

BellScan scanBells(std::uint8_t state, ByteView chunk) noexcept {
  const std::uint8_t* p = chunk.data();
  const std::uint8_t* const end = p + chunk.size();
  std::size_t count = 0;
  while (p != end) {
    switch (state) {
      case kBellGround:
        // Most output is neither BEL nor ESC: skip it in one tight loop.
        while (p != end && *p != kBEL && *p != kESC) ++p;
        if (p == end) break;
        if (*p++ == kBEL) {
          ++count;
        } else {
          state = kBellEscape;
        }
        break;
      case kBellEscape:
        // Only the two 7-bit string introducers matter; any other byte
        // (a BEL or a second ESC included) ends the sequence unexamined.
        state = (*p == 'P' || *p == ']') ? kBellString : kBellGround;
        ++p;
        break;
      case kBellString:
        while (p != end && *p != kBEL && *p != kST && *p != kESC) ++p;
        if (p == end) break;
        state = *p++ == kESC ? kBellStringEsc : kBellGround;
        break;
      default:  // kBellStringEsc: whatever follows ends the string
        state = kBellGround;
        ++p;
        break;
    }
  }
  return BellScan{state, count};
}

void installBellNotifier(std::shared_ptr<BellReporter> notifier) { processNotifier() = std::move(notifier); }

BellReporter* currentBellNotifier() noexcept { return processNotifier().get(); }

}  // namespace tarnwick
