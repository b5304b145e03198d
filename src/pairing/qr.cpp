#include "pairing/qr.hpp"

#include <cstdlib>
#include <cstring>

#include "platform/console.hpp"
#include "support/output.hpp"

#if TARNWICK_HAVE_QRENCODE
#include <qrencode.h>

#include <cerrno>
#include <memory>
#endif

namespace tarnwick {
namespace {

// Black foreground on white background. 107 is the bright white of most
// terminals (pure white where plain white 47 is often light grey); a
// terminal that does not know 107 ignores it and keeps 47.
constexpr std::string_view kDarkOnLight = "\x1b[30;47;107m";
constexpr std::string_view kReset = "\x1b[0m";

constexpr std::string_view kUpperHalf = "\u2580";
constexpr std::string_view kLowerHalf = "\u2584";
constexpr std::string_view kFullBlock = "\u2588";

}  // namespace

#if TARNWICK_HAVE_QRENCODE

bool qrSupported() { return true; }

Result<QRMatrix> encodeQR(std::string_view text) {
  // libqrencode reads a C string; a NUL inside would cut the text short.
  if (text.find('\0') != std::string_view::npos) return fail("qr: text contains NUL");
  const std::string terminated(text);
  errno = 0;
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeString(terminated.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), &QRcode_free);
  if (!code) return fail(Error::fromErrno(errno == 0 ? EINVAL : errno, "qr"));
  QRMatrix matrix;
  matrix.Width = code->width;
  const std::size_t modules = static_cast<std::size_t>(code->width) * code->width;
  matrix.Dark.resize(modules);
  // Bit 0 of each byte is the module's colour; the other bits describe its
  // role in the symbol.
  for (std::size_t i = 0; i < modules; ++i) matrix.Dark[i] = code->data[i] & 1;
  return matrix;
}

#else

bool qrSupported() { return false; }

Result<QRMatrix> encodeQR(std::string_view) { return fail("qr: not available in this build"); }

#endif

std::string drawQR(const QRMatrix& matrix) {
  const int size = matrix.Width + 2 * kQRQuietZone;
  // Dark only inside the symbol; the quiet zone and the row below the last
  // (when the row count is odd) are light.
  auto dark = [&](int x, int y) {
    x -= kQRQuietZone;
    y -= kQRQuietZone;
    return x >= 0 && y >= 0 && x < matrix.Width && y < matrix.Width && matrix.dark(x, y);
  };
  std::string out;
  for (int y = 0; y < size; y += 2) {
    out += kDarkOnLight;
    for (int x = 0; x < size; ++x) {
      const bool top = dark(x, y);
      const bool bottom = dark(x, y + 1);
      if (top && bottom) {
        out += kFullBlock;
      } else if (top) {
        out += kUpperHalf;
      } else if (bottom) {
        out += kLowerHalf;
      } else {
        out += ' ';
      }
    }
    // Reset before the newline so that a scrolling terminal does not paint
    // the new line's background white.
    out += kReset;
    out += '\n';
  }
  return out;
}

bool qrWanted(bool requested, bool terminal, const char* noColor, const char* term) {
  if (!requested || !terminal) return false;
  if (noColor != nullptr && noColor[0] != '\0') return false;
  if (term != nullptr && std::strcmp(term, "dumb") == 0) return false;
  return true;
}

std::string pairingQRText(std::string_view url) {
  auto matrix = encodeQR(url);
  if (!matrix || matrix->Width + 2 * kQRQuietZone > kQRMaxColumns) return {};
  return drawQR(*matrix) + "\n";
}

void printPairingQR(std::FILE* stream, std::string_view url, bool requested) {
  if (!qrWanted(requested, platform::isTerminal(stream), std::getenv("NO_COLOR"), std::getenv("TERM"))) return;
  const std::string text = pairingQRText(url);
  if (text.empty()) return;
  writeText(stream, text);
}

}  // namespace tarnwick
