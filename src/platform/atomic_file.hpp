// Replace-by-rename writes of owner-only files that must never be seen
// half-written (the configuration and the pairing secret).
#pragma once

#include <filesystem>
#include <string_view>

#include "support/error.hpp"

namespace tarnwick {

// Creates the target's folder (and missing parents) with mode 0700, writes
// the bytes to a new temporary file in that folder named by tempPattern
// (a '*' stands for a random part, e.g. ".agent-*.json"), sets it to 0600,
// flushes it to stable storage, closes it and renames it over the target.
// The temporary file is removed on every way out; on failure the previous
// target is untouched.
Result<> writeFileAtomic(const std::filesystem::path& target, std::string_view bytes,
                         std::string_view tempPattern);

}  // namespace tarnwick
