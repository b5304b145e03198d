#include "backend/client.hpp"

namespace tarnwick {
namespace {

bool replaceFirst(std::string& text, std::string_view from, std::string_view to) {
  auto at = text.find(from);
  if (at == std::string::npos) return false;
  text.replace(at, from.size(), to);
  return true;
}

}  // namespace

net::HttpClient& backendClient() {
  static std::shared_ptr<net::HttpClient> client = net::newHttpClient(kBackendRequestLimit);
  return *client;
}

net::HttpRequest jsonPost(std::string url, std::string body, std::optional<std::string_view> bearer) {
  net::HttpRequest request;
  request.Method = "POST";
  request.URL = std::move(url);
  request.Headers.emplace_back("Content-Type", "application/json");
  if (bearer) request.Headers.emplace_back("Authorization", "Bearer " + std::string(*bearer));
  request.Body = std::move(body);
  request.BodyLimit = kReplyLimit;
  return request;
}

std::string webSocketBaseURL(std::string_view baseURL) {
  std::string url(baseURL);
  if (!replaceFirst(url, "https://", "wss://")) replaceFirst(url, "http://", "ws://");
  return url;
}

}  // namespace tarnwick
