#include "hub/http/request.hpp"

#include "support/ascii.hpp"
#include "support/json_text.hpp"

namespace tarnwick::hub {

std::string_view Request::path() const {
  std::string_view target(Message.target().data(), Message.target().size());
  return target.substr(0, target.find('?'));
}

std::string_view Request::header(std::string_view name) const {
  auto found = Message.find(boost::beast::string_view(name.data(), name.size()));
  if (found == Message.end()) return {};
  return std::string_view(found->value().data(), found->value().size());
}

std::string_view Request::bearer() const {
  std::string_view value = header("Authorization");
  constexpr std::string_view kScheme = "Bearer ";
  if (value.size() <= kScheme.size()) return {};
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    if (asciiLower(value[i]) != asciiLower(kScheme[i])) return {};
  }
  return value.substr(kScheme.size());
}

std::string_view Request::cookie(std::string_view name) const {
  std::string_view all = header("Cookie");
  while (!all.empty()) {
    auto end = all.find(';');
    std::string_view item = all.substr(0, end);
    all = end == std::string_view::npos ? std::string_view() : all.substr(end + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    auto equals = item.find('=');
    if (equals != std::string_view::npos && item.substr(0, equals) == name) return item.substr(equals + 1);
  }
  return {};
}

Reply Reply::error(unsigned status, std::string_view message) {
  std::string body = "{\"error\":";
  appendJsonString(body, message);
  body += "}";
  return json(status, std::move(body));
}

Reply Reply::json(unsigned status, std::string body) {
  Reply reply;
  reply.Status = status;
  reply.Body = std::move(body);
  return reply;
}

}  // namespace tarnwick::hub
