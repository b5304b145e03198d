#include "common/environment.hpp"

#include <stdlib.h>

#include <algorithm>

namespace tarnwick::testing {
namespace {

void apply(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

}  // namespace

ScopedEnv::ScopedEnv(const Changes& changes) {
  for (const auto& [name, value] : changes) {
    const char* old = ::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    apply(name, value);
  }
}

ScopedEnv::~ScopedEnv() {
  std::for_each(saved_.rbegin(), saved_.rend(), [](const auto& entry) { apply(entry.first, entry.second); });
}

}  // namespace tarnwick::testing
