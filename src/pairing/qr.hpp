// The pairing URL as a QR code in the terminal, so that a phone can pair by
// pointing its camera at the screen. The code is drawn only where a person
// is looking (a terminal that allows colour); redirected output and scripts
// see exactly the text they saw before.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace tarnwick {

// Light modules kept around the code on every side, as QR readers need.
inline constexpr int kQRQuietZone = 4;
// A drawing wider than this would wrap on a standard terminal and could not
// be read, so it is not drawn at all.
inline constexpr int kQRMaxColumns = 80;

// The modules of one QR code, row by row, without the quiet zone.
struct QRMatrix {
  int Width = 0;
  std::vector<std::uint8_t> Dark;  // Width * Width entries, 1 for a dark module

  bool dark(int x, int y) const { return Dark[static_cast<std::size_t>(y) * Width + x] != 0; }
};

// Whether this build can encode QR codes (libqrencode is not part of the
// Windows build).
bool qrSupported();

// The smallest QR code with medium error correction that holds text. An
// error when the text does not fit or the build has no encoder.
Result<QRMatrix> encodeQR(std::string_view text);

// The code as text: two module rows per line drawn with the half blocks
// U+2580, U+2584, U+2588 and spaces, inside the quiet zone. Every line sets
// black on white itself (and resets before its newline), so the code reads
// the same on dark and light terminal themes. One line per two rows, each
// kQRQuietZone * 2 + Width columns wide.
std::string drawQR(const QRMatrix& matrix);

// Whether to draw the code: it was asked for, the output is a terminal,
// NO_COLOR is unset or empty and TERM is not "dumb" (null means unset).
bool qrWanted(bool requested, bool terminal, const char* noColor, const char* term);

// The drawing of url's code followed by an empty line; empty when the build
// cannot encode it or the drawing would be wider than kQRMaxColumns.
std::string pairingQRText(std::string_view url);

// Writes pairingQRText(url) to stream (standard output or standard error)
// when qrWanted says so for that stream and the environment; nothing
// otherwise.
void printPairingQR(std::FILE* stream, std::string_view url, bool requested = true);

}  // namespace tarnwick
