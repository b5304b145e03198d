// The rules an account's name and password follow, wherever the account is
// made: "user add" on the server, or an invitation's page.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::hub {

inline constexpr std::size_t kUserNameLimit = 64;    // bytes
inline constexpr std::size_t kPasswordLimit = 1024;  // bytes
// Shorter passwords fall to guessing from many addresses, whatever the
// hub's limits on sign-ins.
inline constexpr std::size_t kPasswordMinimum = 12;  // characters

// What is wrong with a user name or a password, or nothing.
inline std::optional<std::string> userNameProblem(std::string_view name) {
  if (name.empty() || name.size() > kUserNameLimit) return "user names are 1 to 64 bytes";
  return std::nullopt;
}
inline std::optional<std::string> passwordProblem(std::string_view password) {
  if (password.size() < kPasswordMinimum) return "passwords are at least 12 characters";
  if (password.size() > kPasswordLimit) return "password too long";
  return std::nullopt;
}

}  // namespace tarnwick::hub
