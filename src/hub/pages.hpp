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

}  // namespace tarnwick::hub
