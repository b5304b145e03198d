// The hub's account pages (sign in, approve a machine's code, the machine
// list), built into the executable from web/hub/ at build time.
#pragma once

#include <span>
#include <string_view>

namespace tarnwick::hub {

struct Page {
  std::string_view Path;  // "/", "/hub.js", "/hub.css"
  std::string_view ContentType;
  std::string_view Body;
};

// The pages' files (defined in the generated source).
std::span<const Page> pages();

// Scripts, styles and requests from the hub's own origin only; no inline
// script or style, no framing, no referrer.
inline constexpr std::string_view kPageContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// Where the hub serves the terminal page (the agent serves it at "/").
inline constexpr std::string_view kTerminalPagePath = "/terminal";

// The terminal page's policy: as the pages', plus inline styles (the
// terminal emulator writes its colours into a style element at run time),
// its web app manifest and its service worker, all from the hub itself.
inline constexpr std::string_view kTerminalContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; connect-src 'self'; img-src 'self'; "
    "manifest-src 'self'; worker-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

}  // namespace tarnwick::hub
