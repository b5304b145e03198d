#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>

#include "platform/files.hpp"

namespace tarnwick::platform {
namespace fs = std::filesystem;
namespace {

Error pathError(int err, std::string_view op, const fs::path& path) {
  std::string context(op);
  context += ' ';
  context += path.string();
  return Error::fromErrno(err, context);
}

int nativeFd(const FileHandle& file) { return static_cast<int>(file.native()); }

}  // namespace

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    if (isOpen()) ::close(static_cast<int>(native_));
    native_ = other.release();
  }
  return *this;
}

FileHandle::~FileHandle() {
  if (isOpen()) ::close(static_cast<int>(native_));
}

Result<> createPrivateDirectories(const fs::path& dir) {
  if (dir.empty()) return {};
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(pathError(ENOTDIR, "mkdir", dir));
  }
  // Create the parents first, then this folder.
  fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto made = createPrivateDirectories(parent); !made) return made;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    int err = errno;
    // Someone else may have made it in the meantime; that is fine.
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(pathError(err, "mkdir", dir));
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
  int lastError = EEXIST;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    fs::path path = dir / (prefix + std::to_string(random() % 4294967296u) + suffix);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return TempFile{FileHandle(fd), std::move(path)};
    lastError = errno;
    if (lastError != EEXIST) return fail(pathError(lastError, "open", path));
  }
  return fail(pathError(lastError, "open", dir / (prefix + "*" + suffix)));
}

Result<> restrictToOwner(const FileHandle& file, const fs::path& path) {
  if (::fchmod(nativeFd(file), 0600) != 0) return fail(pathError(errno, "chmod", path));
  return {};
}

Result<> restrictPathToOwner(const fs::path& path) {
  if (::chmod(path.c_str(), 0600) != 0) return fail(pathError(errno, "chmod", path));
  return {};
}

Result<> writeAll(const FileHandle& file, const fs::path& path, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(nativeFd(file), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(pathError(errno, "write", path));
    }
    if (n == 0) return fail(pathError(EIO, "write", path));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<> syncFile(const FileHandle& file, const fs::path& path) {
  if (::fsync(nativeFd(file)) != 0) return fail(pathError(errno, "sync", path));
  return {};
}

Result<> closeFile(FileHandle& file, const fs::path& path) {
  if (!file.isOpen()) return fail(pathError(EBADF, "close", path));
  // The descriptor is gone after close whatever it reports; never retry.
  if (::close(static_cast<int>(file.release())) != 0) return fail(pathError(errno, "close", path));
  return {};
}

Result<> renameReplace(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return fail(Error::fromErrno(errno, "rename " + from.string() + " " + to.string()));
  }
  return {};
}

Result<> removeFile(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) return fail(pathError(errno, "remove", path));
  return {};
}

Result<std::string> readWholeFile(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(pathError(errno, "open", path));
  FileHandle file(fd);
  std::string content;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(pathError(errno, "read", path));
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  return content;
}

fs::path homeDirectory() { return environmentPath("HOME"); }

fs::path environmentPath(const char* name) {
  const char* value = std::getenv(name);
  return value ? fs::path(value) : fs::path();
}

}  // namespace tarnwick::platform
