// Reading a drawn QR code back: the half-block text parsed into modules, and
// zbarimg decoding a picture of those modules.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/process.hpp"
#include "common/temp_dir.hpp"

namespace tarnwick::testing {

// Modules as drawn, quiet zone included: [row][column], true for dark.
using ModuleGrid = std::vector<std::vector<bool>>;

// The text with every "ESC [ ... letter" sequence and carriage return
// taken out.
inline std::string withoutControls(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') continue;
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      i += 2;
      while (i < text.size() && !(text[i] >= '@' && text[i] <= '~')) ++i;
      continue;
    }
    out += text[i];
  }
  return out;
}

// Parses lines of half blocks (two module rows per line) into modules.
// Empty lines end the drawing. An error when a line holds anything but the
// four glyphs, when lines differ in width, or when the grid is not square
// (an odd-sized grid leaves one light row of padding in its last line).
inline std::expected<ModuleGrid, std::string> parseDrawing(std::string_view text) {
  const std::string plain = withoutControls(text);
  ModuleGrid grid;
  std::size_t start = 0;
  while (start < plain.size()) {
    std::size_t end = plain.find('\n', start);
    if (end == std::string::npos) end = plain.size();
    const std::string_view line(plain.data() + start, end - start);
    start = end + 1;
    if (line.empty()) break;
    std::vector<bool> top, bottom;
    for (std::size_t i = 0; i < line.size();) {
      if (line[i] == ' ') {
        top.push_back(false), bottom.push_back(false), ++i;
        continue;
      }
      const std::string_view glyph = line.substr(i, 3);
      if (glyph == "\u2588") {
        top.push_back(true), bottom.push_back(true);
      } else if (glyph == "\u2580") {
        top.push_back(true), bottom.push_back(false);
      } else if (glyph == "\u2584") {
        top.push_back(false), bottom.push_back(true);
      } else {
        return std::unexpected("unexpected text in line: " + std::string(line));
      }
      i += 3;
    }
    if (!grid.empty() && top.size() != grid.front().size()) return std::unexpected("lines differ in width");
    grid.push_back(std::move(top));
    grid.push_back(std::move(bottom));
  }
  if (grid.empty()) return std::unexpected("no drawing");
  const std::size_t width = grid.front().size();
  if (grid.size() == width + 1) {
    for (bool dark : grid.back()) {
      if (dark) return std::unexpected("padding row is not light");
    }
    grid.pop_back();
  }
  if (grid.size() != width) {
    return std::unexpected("not square: " + std::to_string(grid.size()) + " rows of " + std::to_string(width));
  }
  return grid;
}

// Decodes the modules with zbarimg from a grey-scale picture (scale pixels
// per module); the decoded text.
inline std::expected<std::string, std::string> decodeWithZbar(const ModuleGrid& grid, int scale = 6) {
  TempDir dir;
  const auto picture = dir / "code.pgm";
  {
    const std::size_t side = grid.size() * scale;
    std::ofstream out(picture, std::ios::binary);
    out << "P5\n" << side << ' ' << side << "\n255\n";
    for (const auto& row : grid) {
      std::string line;
      for (bool dark : row) line.append(static_cast<std::size_t>(scale), dark ? '\0' : '\xff');
      for (int i = 0; i < scale; ++i) out << line;
    }
    if (!out) return std::unexpected("cannot write the picture");
  }
  const ProcessResult r = runProcess({"zbarimg", "--quiet", "--raw", picture.string()});
  if (r.ExitCode != 0) return std::unexpected("zbarimg status " + std::to_string(r.ExitCode) + ": " + r.Stderr);
  std::string decoded = r.Stdout;
  if (decoded.ends_with('\n')) decoded.pop_back();
  return decoded;
}

}  // namespace tarnwick::testing
