#include "server/web.hpp"

namespace tarnwick {

namespace http = boost::beast::http;

std::optional<http::response<http::string_body>> webPageResponse(const http::request_header<>& request,
                                                                 std::string_view path) {
  if (request.method() != http::verb::get && request.method() != http::verb::head) return std::nullopt;
  for (const WebAsset& asset : webAssets()) {
    if (asset.AppFile || asset.Path != path) continue;
    http::response<http::string_body> response(http::status::ok, request.version());
    response.set(http::field::content_type, asset.ContentType);
    response.set("Content-Security-Policy", kWebContentSecurityPolicy);
    response.set("X-Frame-Options", "DENY");
    response.set("Referrer-Policy", "no-referrer");
    response.set(http::field::cache_control, "no-store");
    response.set("X-Content-Type-Options", "nosniff");
    response.body() = std::string(asset.Body);
    response.prepare_payload();
    if (request.method() == http::verb::head) response.body().clear();  // keeps Content-Length
    return response;
  }
  return std::nullopt;
}

}  // namespace tarnwick
