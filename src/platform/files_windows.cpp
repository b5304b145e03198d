// Windows side of the file operations. Owner-only access comes from the
// per-user profile folder the files live in; "0600" here means the file is
// not read-only, as permission bits carry no further meaning on Windows.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <random>
#include <system_error>

#include "platform/files.hpp"

namespace tarnwick::platform {
namespace fs = std::filesystem;
namespace {

Error lastError(std::string_view op, const fs::path& path) {
  DWORD code = ::GetLastError();
  std::string context(op);
  context += ' ';
  context += path.string();
  return Error::fromCode(std::error_code(static_cast<int>(code), std::system_category()), context);
}

HANDLE nativeHandle(const FileHandle& file) { return reinterpret_cast<HANDLE>(file.native()); }

}  // namespace

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    if (isOpen()) ::CloseHandle(reinterpret_cast<HANDLE>(native_));
    native_ = other.release();
  }
  return *this;
}

FileHandle::~FileHandle() {
  if (isOpen()) ::CloseHandle(reinterpret_cast<HANDLE>(native_));
}

Result<> createPrivateDirectories(const fs::path& dir) {
  if (dir.empty()) return {};
  DWORD attrs = ::GetFileAttributesW(dir.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
    ::SetLastError(ERROR_DIRECTORY);
    return fail(lastError("mkdir", dir));
  }
  fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto made = createPrivateDirectories(parent); !made) return made;
  }
  if (!::CreateDirectoryW(dir.c_str(), nullptr)) {
    Error err = lastError("mkdir", dir);
    attrs = ::GetFileAttributesW(dir.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) return {};
    return fail(err);
  }
  return {};
}

Result<TempFile> createTempFile(const fs::path& dir, std::string_view pattern) {
  std::string prefix(pattern), suffix;
  if (auto star = pattern.rfind('*'); star != std::string_view::npos) {
    prefix = std::string(pattern.substr(0, star));
    suffix = std::string(pattern.substr(star + 1));
  }
  std::random_device seed;
  std::mt19937_64 random(static_cast<std::uint64_t>(seed()) << 32 | seed());
  fs::path path;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    path = dir / (prefix + std::to_string(random() % 4294967296u) + suffix);
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) return TempFile{FileHandle(reinterpret_cast<std::intptr_t>(h)), path};
    DWORD code = ::GetLastError();
    if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) return fail(lastError("open", path));
  }
  return fail(lastError("open", path));
}

Result<> restrictToOwner(const FileHandle& file, const fs::path& path) {
  FILE_BASIC_INFO info{};
  if (!::GetFileInformationByHandleEx(nativeHandle(file), FileBasicInfo, &info, sizeof info)) {
    return fail(lastError("chmod", path));
  }
  if (info.FileAttributes & FILE_ATTRIBUTE_READONLY) {
    info.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    if (!::SetFileInformationByHandle(nativeHandle(file), FileBasicInfo, &info, sizeof info)) {
      return fail(lastError("chmod", path));
    }
  }
  return {};
}

Result<> writeAll(const FileHandle& file, const fs::path& path, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD chunk = bytes.size() > 0x40000000u ? 0x40000000u : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!::WriteFile(nativeHandle(file), bytes.data(), chunk, &written, nullptr)) return fail(lastError("write", path));
    if (written == 0) {
      ::SetLastError(ERROR_WRITE_FAULT);
      return fail(lastError("write", path));
    }
    bytes.remove_prefix(written);
  }
  return {};
}

Result<> syncFile(const FileHandle& file, const fs::path& path) {
  if (!::FlushFileBuffers(nativeHandle(file))) return fail(lastError("sync", path));
  return {};
}

Result<> closeFile(FileHandle& file, const fs::path& path) {
  if (!file.isOpen()) {
    ::SetLastError(ERROR_INVALID_HANDLE);
    return fail(lastError("close", path));
  }
  if (!::CloseHandle(reinterpret_cast<HANDLE>(file.release()))) return fail(lastError("close", path));
  return {};
}

Result<> renameReplace(const fs::path& from, const fs::path& to) {
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return fail(lastError("rename " + from.string(), to));
  }
  return {};
}

Result<> removeFile(const fs::path& path) {
  if (!::DeleteFileW(path.c_str())) return fail(lastError("remove", path));
  return {};
}

Result<std::string> readWholeFile(const fs::path& path) {
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(lastError("open", path));
  FileHandle file(reinterpret_cast<std::intptr_t>(h));
  std::string content;
  char buf[8192];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h, buf, sizeof buf, &n, nullptr)) return fail(lastError("read", path));
    if (n == 0) break;
    content.append(buf, n);
  }
  return content;
}

fs::path homeDirectory() { return environmentPath("USERPROFILE"); }

fs::path environmentPath(const char* name) {
  std::wstring wideName(name, name + std::char_traits<char>::length(name));  // names are ASCII
  DWORD size = ::GetEnvironmentVariableW(wideName.c_str(), nullptr, 0);
  if (size == 0) return {};
  std::wstring value(size, L'\0');
  DWORD n = ::GetEnvironmentVariableW(wideName.c_str(), value.data(), size);
  if (n == 0 || n >= size) return {};
  value.resize(n);
  return fs::path(value);
}

}  // namespace tarnwick::platform
