// The browser client page that "serve --web" offers at "/": a terminal in
// the browser that speaks the agent's protocol. Its files are built into the
// executable (generated from web/ by scripts/web_assets.py).
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <optional>
#include <span>
#include <string_view>

namespace tarnwick {

struct WebAsset {
  std::string_view Path;  // "/", "/app.js", "/app.css"
  std::string_view ContentType;
  std::string_view Body;
  // The files that make the page an installable app (service worker,
  // manifest, icons): served by the hub with its page, not by the agent.
  bool AppFile = false;
};

// The page's files (defined in the generated source).
std::span<const WebAsset> webAssets();

// The page's policy: scripts and styles from its own origin only,
// connections only back to its own origin (the agent's WebSocket), no
// images or fonts (the page has none; the terminal uses the system's
// monospace fonts), no framing, no referrer. Styles may also be inline
// because the terminal emulator writes its colours into a style element at
// run time.
inline constexpr std::string_view kWebContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// The policy of every text answer while the page is served: nothing in it
// may run or load.
inline constexpr std::string_view kTextContentSecurityPolicy = "default-src 'none'";

// The answer to a plain GET or HEAD of one of the page's paths, with the
// security headers; nothing for any other method or path.
std::optional<boost::beast::http::response<boost::beast::http::string_body>> webPageResponse(
    const boost::beast::http::request_header<>& request, std::string_view path);

}  // namespace tarnwick
