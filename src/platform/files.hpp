// Files and folders as the program needs them: owner-only folders and
// temporary files, durable writes, rename-over, whole-file reads. Failures
// carry the system's error code, so callers can test for example
// err.is(std::errc::no_such_file_or_directory).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace tarnwick::platform {

// An open file. Closing is explicit (closeFile) so its outcome is seen; a
// handle still open when destroyed is closed silently.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(std::intptr_t native) : native_(native) {}
  FileHandle(FileHandle&& other) noexcept : native_(other.release()) {}
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle();

  bool isOpen() const noexcept { return native_ != kInvalid; }
  std::intptr_t native() const noexcept { return native_; }
  std::intptr_t release() noexcept {
    std::intptr_t n = native_;
    native_ = kInvalid;
    return n;
  }

  static constexpr std::intptr_t kInvalid = -1;

 private:
  std::intptr_t native_ = kInvalid;
};

struct TempFile {
  FileHandle File;
  std::filesystem::path Path;
};

// Creates dir and any missing parents with owner-only access (0700).
// Folders that already exist are left as they are; an existing non-folder
// on the way is an error.
Result<> createPrivateDirectories(const std::filesystem::path& dir);

// Creates a new file in dir, open for writing, whose name is pattern with
// its last '*' replaced by a random part (or the random part appended when
// there is no '*'); a name that exists already is never reused.
Result<TempFile> createTempFile(const std::filesystem::path& dir, std::string_view pattern);

// Owner read/write only (0600; on Windows a protected access list that
// admits the current user alone).
Result<> restrictToOwner(const FileHandle& file, const std::filesystem::path& path);
// The same for an existing file, by its path.
Result<> restrictPathToOwner(const std::filesystem::path& path);

// Writes all of bytes; a short or refused write is an error.
Result<> writeAll(const FileHandle& file, const std::filesystem::path& path, std::string_view bytes);

// Flushes the file's contents to stable storage.
Result<> syncFile(const FileHandle& file, const std::filesystem::path& path);

// Closes the handle; it is closed afterwards whatever the outcome.
Result<> closeFile(FileHandle& file, const std::filesystem::path& path);

// Renames from onto to, replacing an existing file.
Result<> renameReplace(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes a file (not a folder).
Result<> removeFile(const std::filesystem::path& path);

Result<std::string> readWholeFile(const std::filesystem::path& path);

// The user's home folder as the environment gives it, empty when unknown.
std::filesystem::path homeDirectory();

// An environment variable holding a path, empty when unset or empty.
std::filesystem::path environmentPath(const char* name);

// A path as UTF-8 text and back. (On Windows, path::string() and the path
// constructor from std::string use the ANSI code page instead.)
inline std::string pathToUTF8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}
inline std::filesystem::path pathFromUTF8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace tarnwick::platform
