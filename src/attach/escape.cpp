#include "attach/escape.hpp"

namespace tarnwick {
namespace {

bool endsLine(char c) { return c == '\r' || c == '\n'; }

}  // namespace

escapeWatcher newEscapeWatcher() { return escapeWatcher{}; }

escapeWatcher::Outcome escapeWatcher::process(std::string_view input) {
  Outcome out;
  out.Send.reserve(input.size() + 1);
  for (char c : input) {
    if (pendingTilde) {
      pendingTilde = false;
      if (c == '.') {
        out.Escaped = true;
        return out;
      }
      out.Send += '~';
      if (c == '~') {
        // A doubled tilde sends one; the line no longer starts here.
        atLineStart = false;
        continue;
      }
      out.Send += c;
      atLineStart = endsLine(c);
      continue;
    }
    if (atLineStart && c == '~') {
      pendingTilde = true;
      continue;
    }
    out.Send += c;
    atLineStart = endsLine(c);
  }
  return out;
}

}  // namespace tarnwick
