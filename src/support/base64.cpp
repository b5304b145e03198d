#include "support/base64.hpp"

#include <array>
#include <cstdint>

namespace tarnwick {
namespace {

constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLSafe =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> reverse(std::string_view alphabet) {
  std::array<std::uint8_t, 256> table{};
  table.fill(kInvalid);
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<std::uint8_t>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr auto kStandardReverse = reverse(kStandard);
constexpr auto kURLSafeReverse = reverse(kURLSafe);

}  // namespace

std::string base64Encode(ByteView data, Base64Alphabet alphabet, Base64Padding padding) {
  const std::string_view chars = alphabet == Base64Alphabet::Standard ? kStandard : kURLSafe;
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += chars[(v >> 18) & 63];
    out += chars[(v >> 12) & 63];
    out += chars[(v >> 6) & 63];
    out += chars[v & 63];
  }
  const std::size_t rest = data.size() - i;
  if (rest != 0) {
    std::uint32_t v = std::uint32_t{data[i]} << 16;
    if (rest == 2) v |= std::uint32_t{data[i + 1]} << 8;
    out += chars[(v >> 18) & 63];
    out += chars[(v >> 12) & 63];
    if (rest == 2) out += chars[(v >> 6) & 63];
    if (padding == Base64Padding::Padded) out.append(3 - rest, '=');
  }
  return out;
}

std::optional<Bytes> base64Decode(std::string_view text, Base64Alphabet alphabet, Base64Padding padding) {
  const auto& table = alphabet == Base64Alphabet::Standard ? kStandardReverse : kURLSafeReverse;
  std::size_t symbols = text.size();
  if (padding == Base64Padding::Padded) {
    if (text.size() % 4 != 0) return std::nullopt;
    // At most two '=' and only at the very end of the last quantum.
    if (symbols > 0 && text[symbols - 1] == '=') --symbols;
    if (symbols > 0 && text[symbols - 1] == '=' && text.size() - symbols == 1) --symbols;
  }
  if (symbols % 4 == 1) return std::nullopt;  // one character carries no whole byte
  Bytes out;
  out.reserve(symbols / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    const std::uint8_t v = table[static_cast<std::uint8_t>(text[i])];
    if (v == kInvalid) return std::nullopt;  // '=' in the middle lands here too
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  return out;
}

}  // namespace tarnwick
