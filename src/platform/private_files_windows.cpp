// Windows side of the secret files. What POSIX reads from the owner and the
// mode bits comes from the security descriptor here: the owner must be the
// current user (for a folder also SYSTEM or the Administrators group, as
// root may own a folder on POSIX), and no access list entry may let anyone
// but the user, SYSTEM or the Administrators group change the folder's
// entries or the file's content, access list or owner.
#include "platform/private_files.hpp"

#include "platform/files.hpp"
#include "platform/process_windows.hpp"

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace tarnwick::platform {
namespace fs = std::filesystem;
namespace {

struct LocalFreeDeleter {
  void operator()(void* p) const { ::LocalFree(p); }
};

// A SID from the current process token (TokenUser or TokenOwner).
std::vector<unsigned char> tokenSid(TOKEN_INFORMATION_CLASS which) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  ::GetTokenInformation(token, which, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  BOOL ok = size > 0 && ::GetTokenInformation(token, which, buffer.data(), size, &size);
  ::CloseHandle(token);
  if (!ok) return {};
  PSID sid = which == TokenUser ? reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid
                                : reinterpret_cast<TOKEN_OWNER*>(buffer.data())->Owner;
  auto* bytes = static_cast<unsigned char*>(sid);
  return {bytes, bytes + ::GetLengthSid(sid)};
}

bool sameSid(PSID sid, const std::vector<unsigned char>& other) {
  return !other.empty() && ::EqualSid(sid, const_cast<unsigned char*>(other.data()));
}

bool isWellKnown(PSID sid, WELL_KNOWN_SID_TYPE type) { return ::IsWellKnownSid(sid, type) != FALSE; }

// SYSTEM and the Administrators group can change anything on the machine
// anyway: their access admits no one new.
bool isPrivileged(PSID sid) {
  return isWellKnown(sid, WinLocalSystemSid) || isWellKnown(sid, WinBuiltinAdministratorsSid);
}

std::string sidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return "an unknown account";
  std::string out = win::narrow(text);
  ::LocalFree(text);
  return out;
}

// The rights that let the holder change what the object holds or who may
// change it: for a folder, adding, replacing and removing entries.
constexpr ACCESS_MASK kChangeRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD | DELETE | WRITE_DAC |
                                      WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

enum class Finding { Private, OtherOwner, OthersMayChange, Unknown };

struct Inspection {
  Finding finding = Finding::Unknown;
  std::string who;  // the other owner or the other writer
  DWORD error = 0;
};

// Reads the owner and access list (through the handle when given) and
// judges them.
Inspection inspect(HANDLE handle, const fs::path& path, bool privilegedMayOwn) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const SECURITY_INFORMATION what = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  DWORD err = handle != nullptr
                  ? ::GetSecurityInfo(handle, SE_FILE_OBJECT, what, &owner, nullptr, &dacl, nullptr, &descriptor)
                  : ::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, what, &owner, nullptr, &dacl, nullptr,
                                            &descriptor);
  Inspection result;
  if (err != ERROR_SUCCESS) {
    result.error = err;
    return result;
  }
  std::unique_ptr<void, LocalFreeDeleter> owned(descriptor);
  const std::vector<unsigned char> user = tokenSid(TokenUser);
  const std::vector<unsigned char> defaultOwner = tokenSid(TokenOwner);
  // The owner new files of this user get (the Administrators group for an
  // elevated administrator) counts as the user.
  const bool ownerOk = owner != nullptr && (sameSid(owner, user) || sameSid(owner, defaultOwner) ||
                                            (privilegedMayOwn && isPrivileged(owner)));
  if (!ownerOk) {
    result.finding = Finding::OtherOwner;
    result.who = owner != nullptr ? sidText(owner) : "nobody";
    return result;
  }
  if (dacl == nullptr) {  // no access list: everyone may do everything
    result.finding = Finding::OthersMayChange;
    result.who = "everyone";
    return result;
  }
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) continue;
    auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;  // denials and the like admit no one
    if (header->AceFlags & INHERIT_ONLY_ACE) continue;         // applies to what is inside, not to this
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if ((allowed->Mask & kChangeRights) == 0) continue;
    PSID sid = &allowed->SidStart;
    if (sameSid(sid, user) || sameSid(sid, defaultOwner) || isPrivileged(sid) ||
        isWellKnown(sid, WinCreatorOwnerSid) || isWellKnown(sid, WinCreatorOwnerRightsSid) || (owner != nullptr && ::EqualSid(sid, owner))) {
      continue;
    }
    result.finding = Finding::OthersMayChange;
    result.who = sidText(sid);
    return result;
  }
  result.finding = Finding::Private;
  return result;
}

}  // namespace

Result<> checkPrivateFolder(const fs::path& dir) {
  const DWORD attributes = ::GetFileAttributesW(dir.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return {};
    return fail(win::lastError(err, "stat " + pathToUTF8(dir)));
  }
  // Not a folder: creating the file in it fails later with its own error.
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return {};
  const std::string name = pathToUTF8(dir);
  const std::string fix = "icacls \"" + name + "\" /inheritance:r /grant:r \"%USERNAME%:(OI)(CI)F\"";
  Inspection found = inspect(nullptr, dir, /*privilegedMayOwn=*/true);
  switch (found.finding) {
    case Finding::Private:
      return {};
    case Finding::OtherOwner:
      return fail(Error("folder " + name + " belongs to another user (" + found.who +
                            "); make it yours with: takeown /f \"" + name + "\" && " + fix,
                        PrivateFileErrc::NotPrivate));
    case Finding::OthersMayChange:
      return fail(Error("folder " + name + " can be written by other users (" + found.who +
                            "); make it private with: " + fix,
                        PrivateFileErrc::NotPrivate));
    case Finding::Unknown:
      break;
  }
  return fail(win::lastError(found.error, "stat " + name));
}

Result<std::optional<std::string>> readPrivateFile(const fs::path& path, std::size_t limit) {
  const std::string name = pathToUTF8(path);
  // Opening a folder takes FILE_FLAG_BACKUP_SEMANTICS, so a folder fails
  // the type check below instead of the open.
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | READ_CONTROL,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return std::nullopt;
    return fail(win::lastError(err, "open " + name));
  }
  FileHandle file(reinterpret_cast<std::intptr_t>(h));
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(h) != FILE_TYPE_DISK || !::GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return fail(Error("read " + name + ": not a regular file; remove it"));
  }
  const std::string fix = "icacls \"" + name + "\" /inheritance:r /grant:r \"%USERNAME%:F\"";
  Inspection found = inspect(h, path, /*privilegedMayOwn=*/false);
  switch (found.finding) {
    case Finding::Private:
      break;
    case Finding::OtherOwner:
      return fail(Error("file " + name + " belongs to another user (" + found.who +
                            "); remove it, or make it yours with: takeown /f \"" + name + "\" && " + fix,
                        PrivateFileErrc::NotPrivate));
    case Finding::OthersMayChange:
      return fail(Error("file " + name + " can be written by other users (" + found.who +
                            "); make it private with: " + fix,
                        PrivateFileErrc::NotPrivate));
    case Finding::Unknown:
      return fail(win::lastError(found.error, "stat " + name));
  }
  std::string content(limit, '\0');
  std::size_t have = 0;
  while (have < limit) {
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(limit - have, 1u << 20));
    DWORD n = 0;
    if (!::ReadFile(h, content.data() + have, want, &n, nullptr)) {
      return fail(win::lastError(::GetLastError(), "read " + name));
    }
    if (n == 0) break;
    have += n;
  }
  content.resize(have);
  return content;
}

}  // namespace tarnwick::platform
