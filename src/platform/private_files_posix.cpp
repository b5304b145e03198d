#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/private_files.hpp"

namespace tarnwick::platform {
namespace fs = std::filesystem;
namespace {

bool ownedBySomeoneElse(const struct stat& st, bool rootMayOwn) {
  return st.st_uid != ::geteuid() && !(rootMayOwn && st.st_uid == 0);
}

}  // namespace

Result<> checkPrivateFolder(const fs::path& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail(Error::fromErrno(errno, "stat " + dir.string()));
  }
  // Not a folder: creating the file in it fails later with its own error.
  if (!S_ISDIR(st.st_mode)) return {};
  const std::string name = dir.string();
  if (ownedBySomeoneElse(st, /*rootMayOwn=*/true)) {
    return fail(Error("folder " + name + " belongs to another user (uid " + std::to_string(st.st_uid) +
                      "); make it yours with: chown " + std::to_string(::geteuid()) + " " + name +
                      " && chmod 700 " + name,
                      PrivateFileErrc::NotPrivate));
  }
  // The sticky bit does not help here: anyone could still create the file.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fail(Error("folder " + name + " can be written by other users; make it private with: chmod 700 " + name,
                      PrivateFileErrc::NotPrivate));
  }
  return {};
}

Result<std::optional<std::string>> readPrivateFile(const fs::path& path, std::size_t limit) {
  // Non-blocking, so that opening a FIFO does not wait for a writer; the
  // flag means nothing for the regular files that pass the checks below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    return fail(Error::fromErrno(errno, "open " + path.string()));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  const std::string name = path.string();
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(Error::fromErrno(errno, "stat " + name));
  if (!S_ISREG(st.st_mode)) return fail(Error("read " + name + ": not a regular file; remove it"));
  if (ownedBySomeoneElse(st, /*rootMayOwn=*/false)) {
    return fail(Error("file " + name + " belongs to another user (uid " + std::to_string(st.st_uid) +
                      "); remove it, or make it yours with: chown " + std::to_string(::geteuid()) + " " +
                      name + " && chmod 600 " + name,
                      PrivateFileErrc::NotPrivate));
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fail(Error("file " + name + " can be written by other users; make it private with: chmod 600 " + name,
                      PrivateFileErrc::NotPrivate));
  }
  std::string content(limit, '\0');
  std::size_t have = 0;
  while (have < limit) {
    const ssize_t n = ::read(fd, content.data() + have, limit - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno(errno, "read " + name));
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  content.resize(have);
  return content;
}

}  // namespace tarnwick::platform
