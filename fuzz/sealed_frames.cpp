// Fuzzes the sealed frame reader: any received bytes either open or are
// refused with one of the documented reasons, and never move the expected
// counter unless they opened; the input sealed as a message opens back to
// itself, and with any one byte changed is refused.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol/seal.hpp"

using namespace tarnwick;

namespace {

Sealer make(std::uint8_t send, std::uint8_t receive) {
  auto sealer = Sealer::create(Bytes(32, send), Bytes(32, receive));
  if (!sealer) std::abort();
  return std::move(*sealer);
}

bool documented(std::string_view reason) {
  return reason == "plain message on a sealed connection" || reason == "sealed frame truncated" ||
         reason.starts_with("sealed frame replayed (") || reason.starts_with("sealed frame out of order (") ||
         reason == "sealed frame failed to open" || reason == "sealed frame of unknown kind";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string raw(reinterpret_cast<const char*>(data), size);
  Sealer receiver = make(2, 1);
  for (MessageKind kind : {MessageKind::Binary, MessageKind::Text}) {
    auto opened = receiver.open({kind, raw});
    if (opened) {
      if (kind != MessageKind::Binary || receiver.received() != 1) std::abort();
      break;
    }
    if (!documented(opened.error().message()) || receiver.received() != 0) std::abort();
  }

  Sealer sender = make(1, 2);
  Sealer peer = make(2, 1);
  auto sealed = sender.seal(MessageKind::Binary, ByteView(data, size));
  if (!sealed || sealed->size() != size + kSealOverhead) std::abort();
  std::string frame(reinterpret_cast<const char*>(sealed->data()), sealed->size());
  if (size > 0) {
    std::string changed = frame;
    changed[data[0] % changed.size()] ^= static_cast<char>(1 + data[size - 1] % 255);
    if (peer.open({MessageKind::Binary, changed})) std::abort();
  }
  auto back = peer.open({MessageKind::Binary, frame});
  if (!back || back->Kind != MessageKind::Binary || back->Data != raw) std::abort();
  return 0;
}
