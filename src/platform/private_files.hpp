// Files that hold a secret: a folder that only its owner may change, and
// reads that take nothing but a regular file of the current user. A folder
// or file that another local user can change would let that user plant a
// secret of their own and, with it, drive this machine.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "support/error.hpp"

namespace tarnwick::platform {

// The code carried by the refusals below of a folder or file that someone
// else could have changed, so that a caller can tell them from a missing or
// unreadable file: error.code() == PrivateFileErrc::NotPrivate.
enum class PrivateFileErrc { NotPrivate = 1 };

inline const std::error_category& privateFileCategory() {
  class Category final : public std::error_category {
   public:
    const char* name() const noexcept override { return "private file"; }
    std::string message(int) const override { return "others could have changed it"; }
  };
  static const Category category;
  return category;
}

inline std::error_code make_error_code(PrivateFileErrc code) {
  return {static_cast<int>(code), privateFileCategory()};
}

// Succeeds when dir is missing (it will be created owner-only), or when
// only the current user (or the administrator) can add, replace or remove
// files in it. Otherwise an error that names the folder and how to fix it
// (NotPrivate when the folder belongs to another user or others may write).
Result<> checkPrivateFolder(const std::filesystem::path& dir);

// Reads up to limit bytes of the file at path; nullopt when there is no
// file. Anything else that keeps the file from being read is an error: a
// folder, FIFO, device or socket at that path (never waited on), a file
// that another user owns or that others can write (the message names the
// fix; NotPrivate), or a failed read.
Result<std::optional<std::string>> readPrivateFile(const std::filesystem::path& path, std::size_t limit);

}  // namespace tarnwick::platform

template <>
struct std::is_error_code_enum<tarnwick::platform::PrivateFileErrc> : std::true_type {};
