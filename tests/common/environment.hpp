// Setting environment variables for the length of a test.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarnwick::testing {

// Sets (a value) or removes (nullopt) each variable, and restores the
// previous values when it goes away.
class ScopedEnv {
 public:
  using Changes = std::vector<std::pair<std::string, std::optional<std::string>>>;
  explicit ScopedEnv(const Changes& changes);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  Changes saved_;
};

}  // namespace tarnwick::testing
