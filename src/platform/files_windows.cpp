// Windows side of the file operations. Owner-only access (what 0700 and
// 0600 mean on POSIX) is a protected access list that grants the current
// user full control and nobody else anything, inherited by nothing from
// the folders above.
#include "platform/files.hpp"

#include "platform/process_windows.hpp"

#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <random>

namespace tarnwick::platform {
namespace fs = std::filesystem;
namespace {

// The last Windows error as "op path: <system text>", the path in UTF-8.
Error lastError(std::string_view op, const fs::path& path) {
  DWORD code = ::GetLastError();
  return win::lastError(code, std::string(op) + " " + pathToUTF8(path));
}

HANDLE nativeHandle(const FileHandle& file) { return reinterpret_cast<HANDLE>(file.native()); }

struct LocalFreeDeleter {
  void operator()(void* p) const { ::LocalFree(p); }
};
using OwnerOnlyDescriptor = std::unique_ptr<void, LocalFreeDeleter>;

// A security descriptor whose protected access list allows the current user
// everything (folders pass it on to what they contain) and no one else.
Result<OwnerOnlyDescriptor> ownerOnlyDescriptor() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return fail(win::lastError(::GetLastError(), "user identity"));
  }
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  BOOL ok = size > 0 && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
  DWORD err = ok ? 0 : ::GetLastError();
  ::CloseHandle(token);
  if (!ok) return fail(win::lastError(err, "user identity"));
  wchar_t* sid = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid)) {
    return fail(win::lastError(::GetLastError(), "user identity"));
  }
  std::wstring sddl = L"D:P(A;OICI;FA;;;" + std::wstring(sid) + L")";
  ::LocalFree(sid);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    return fail(win::lastError(::GetLastError(), "access list"));
  }
  return OwnerOnlyDescriptor(descriptor);
}

// Sets the protected owner-only access list of descriptor on a file, through
// its handle or, without one, by its path (SetSecurityInfo and
// SetNamedSecurityInfoW: the calls meant for files).
Result<> setOwnerOnlyList(HANDLE handle, const wchar_t* name, const fs::path& path, PSECURITY_DESCRIPTOR descriptor) {
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) || !present || dacl == nullptr) {
    return fail(lastError("chmod", path));
  }
  const SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION;
  DWORD err = handle != nullptr
                  ? ::SetSecurityInfo(handle, SE_FILE_OBJECT, what, nullptr, nullptr, dacl, nullptr)
                  : ::SetNamedSecurityInfoW(const_cast<wchar_t*>(name), SE_FILE_OBJECT, what, nullptr, nullptr, dacl,
                                            nullptr);
  if (err != ERROR_SUCCESS) {
    ::SetLastError(err);
    return fail(lastError("chmod", path));
  }
  return {};
}

}  // namespace

Result<> restrictPathToOwner(const fs::path& path) {
  auto descriptor = ownerOnlyDescriptor();
  if (!descriptor) return fail(descriptor.error().wrap("chmod " + pathToUTF8(path)));
  return setOwnerOnlyList(nullptr, path.c_str(), path, descriptor->get());
}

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
  auto descriptor = ownerOnlyDescriptor();
  if (!descriptor) return fail(descriptor.error().wrap("mkdir " + pathToUTF8(dir)));
  SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), descriptor->get(), FALSE};
  if (!::CreateDirectoryW(dir.c_str(), &security)) {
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
  auto descriptor = ownerOnlyDescriptor();
  if (!descriptor) return fail(descriptor.error().wrap("open " + pathToUTF8(dir)));
  SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), descriptor->get(), FALSE};
  std::random_device seed;
  std::mt19937_64 random(static_cast<std::uint64_t>(seed()) << 32 | seed());
  fs::path path;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    path = dir / (prefix + std::to_string(random() % 4294967296u) + suffix);
    // Owner-only from its creation, and not shared: nobody else can open it
    // while it is being written. WRITE_DAC: restrictToOwner sets the access
    // list again through this handle.
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | WRITE_DAC | READ_CONTROL, 0, &security,
                             CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) return TempFile{FileHandle(reinterpret_cast<std::intptr_t>(h)), path};
    DWORD code = ::GetLastError();
    if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) return fail(lastError("open", path));
  }
  return fail(lastError("open", path));
}

Result<> restrictToOwner(const FileHandle& file, const fs::path& path) {
  auto descriptor = ownerOnlyDescriptor();
  if (!descriptor) return fail(descriptor.error().wrap("chmod " + pathToUTF8(path)));
  if (auto set = setOwnerOnlyList(nativeHandle(file), nullptr, path, descriptor->get()); !set) return set;
  // A read-only file could not be replaced by the next save.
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
    return fail(lastError("rename " + pathToUTF8(from), to));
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
