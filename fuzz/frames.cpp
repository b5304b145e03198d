// Fuzzes the binary frame readers and checks them against the writers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "protocol/protocol.hpp"

using namespace tarnwick;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView message(data, size);

  const auto input = decodeInput(message);
  const bool isInput = size >= 5 && data[0] == 0x01;
  if (input.has_value() != isInput) std::abort();
  if (input) {
    if (input->Payload.size() != size - 5) std::abort();
    if (encodeInput(input->SessionID, input->Payload) != Bytes(message.begin(), message.end())) std::abort();
  } else if (input.error().message() != "not an input frame") {
    std::abort();
  }

  const auto output = decodeOutput(message);
  const bool isOutput = size >= 9 && data[0] == 0x02;
  if (output.IsOutput != isOutput) std::abort();
  if (output.IsOutput) {
    if (output.Data.data() != data + 9 || output.Data.size() != size - 9) std::abort();
    if (encodeOutput(output.SessionID, output.Seq, output.Data) != Bytes(message.begin(), message.end())) {
      std::abort();
    }
  }
  return 0;
}
