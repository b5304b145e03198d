// Base64 in the standard and URL-safe alphabets, with and without "="
// padding. Decoding is strict: only the alphabet's characters, padding
// exactly where the padded form requires it and nowhere in the unpadded form.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/bytes.hpp"

namespace tarnwick {

enum class Base64Alphabet { Standard, URLSafe };  // "+/" or "-_"
enum class Base64Padding { Padded, Unpadded };

std::string base64Encode(ByteView data, Base64Alphabet alphabet = Base64Alphabet::Standard,
                         Base64Padding padding = Base64Padding::Padded);

// Nothing when the text is not base64 of that form. Unused low bits of the
// last character are ignored, as RFC 4648 allows.
std::optional<Bytes> base64Decode(std::string_view text,
                                  Base64Alphabet alphabet = Base64Alphabet::Standard,
                                  Base64Padding padding = Base64Padding::Padded);

}  // namespace tarnwick
