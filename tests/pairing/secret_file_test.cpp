#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <cerrno>
#include <system_error>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#else
#include <aclapi.h>
#include <sddl.h>
#include <windows.h>
#endif

#include "common/environment.hpp"
#include "common/temp_dir.hpp"
#include "config/config.hpp"
#include "pairing/pairing.hpp"
#include "platform/private_files.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

// Points APPDATA at a fresh temporary folder for the test, and restores it.
struct SecretFileFixture : ::testing::Test {
  testing::TempDir root;
  testing::ScopedEnv env{{{"APPDATA", root.path().string()}}};

  fs::path secretPath() const { return root / "tarnwick" / "secret.bin"; }
  static Bytes readFile(const fs::path& p) {
    const std::string content = testing::readFileForTest(p);
    return Bytes(content.begin(), content.end());
  }
  static void writeFile(const fs::path& p, const Bytes& b) {
    fs::create_directories(p.parent_path());
    testing::writeFileForTest(p, std::string(b.begin(), b.end()));
  }
  // Everything in the secret's folder, so a leftover temporary file shows.
  std::vector<std::string> folder() const { return testing::listFolder(secretPath().parent_path()); }
};

TEST_F(SecretFileFixture, PathBesideTheConfiguration) {
  EXPECT_EQ(secretFilePath(), secretPath());
  testing::ScopedEnv noAppData({{"APPDATA", std::string()}});
  EXPECT_EQ(secretFilePath(), configFolder() / "secret.bin");
  EXPECT_EQ(secretFilePath().parent_path(), configFilePath().parent_path());
}

TEST_F(SecretFileFixture, CreatesOnceThenKeeps) {
  const auto first = loadOrCreateSecret();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->size(), 32u);
  EXPECT_EQ(readFile(secretPath()), *first);
#ifndef _WIN32
  EXPECT_EQ(fs::status(secretPath()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(secretPath().parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
#endif
  EXPECT_EQ(folder(), std::vector<std::string>{"secret.bin"});

  const auto second = loadOrCreateSecret();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
}

TEST_F(SecretFileFixture, ValidFileIsReadAndMadeOwnerOnly) {
  const Bytes mine(32, 0x5A);
  writeFile(secretPath(), mine);
  fs::permissions(secretPath(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                    fs::perms::others_read);
  const auto got = loadOrCreateSecret();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, mine);
#ifndef _WIN32
  EXPECT_EQ(fs::status(secretPath()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif
}

TEST_F(SecretFileFixture, WrongSizeIsReplaced) {
  for (std::size_t size : {0u, 31u, 33u, 100000u}) {
    const Bytes old(size, 0x5A);
    writeFile(secretPath(), old);
    const auto got = loadOrCreateSecret();
    ASSERT_TRUE(got) << size;
    EXPECT_EQ(got->size(), 32u);
    EXPECT_NE(*got, Bytes(32, 0x5A));
    EXPECT_EQ(readFile(secretPath()), *got);
    EXPECT_EQ(folder(), std::vector<std::string>{"secret.bin"});
  }
}

TEST_F(SecretFileFixture, UncreatableFolderIsReported) {
  // APPDATA names a regular file, so the folder cannot be made.
  const fs::path blocker = root / "file";
  testing::writeFileForTest(blocker, "x");
  testing::ScopedEnv blocked({{"APPDATA", std::optional<std::string>(blocker.string())}});
  const auto got = loadOrCreateSecret();
  EXPECT_FALSE(got);
  EXPECT_EQ(testing::listFolder(root.path()), std::vector<std::string>{"file"});  // nothing else made
}

TEST_F(SecretFileFixture, DeleteRemovesAndReportsMissing) {
  ASSERT_TRUE(loadOrCreateSecret());
  EXPECT_TRUE(deleteSecret());
  EXPECT_FALSE(fs::exists(secretPath()));
  const auto again = deleteSecret();
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(std::errc::no_such_file_or_directory)) << again.error().message();
}

// Only a missing file or one of the wrong size is replaced: a file that is
// there but cannot be read is an error, and stays as it is. Tests run as
// root, which reads past permission bits, so the unreadable files here are
// a folder and a symbolic link that points at itself (a FIFO is covered
// through the executable, where a hang shows as a time-out).
TEST_F(SecretFileFixture, UnreadableFileIsReportedNotReplaced) {
  fs::create_directories(secretPath().parent_path());
  struct Case {
    const char* name;
    void (*make)(const fs::path&);
    std::string message;
  };
  std::vector<Case> cases = {
      {"a folder", [](const fs::path& p) { fs::create_directory(p); },
       "read " + secretPath().string() + ": not a regular file; remove it"},
  };
#ifndef _WIN32
  // Windows lets only privileged accounts make symbolic links.
  cases.push_back({"a symbolic link loop", [](const fs::path& p) { fs::create_symlink(p.filename(), p); },
                   "open " + secretPath().string() + ": " + std::generic_category().message(ELOOP)});
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make(secretPath());
    const auto type = fs::symlink_status(secretPath()).type();
    const auto got = loadOrCreateSecret();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.message);
    EXPECT_EQ(fs::symlink_status(secretPath()).type(), type) << "kept as it was";
    EXPECT_EQ(folder(), std::vector<std::string>{"secret.bin"});
    fs::remove(secretPath());
  }
}

#ifndef _WIN32
// A folder or file that another local user can change would let that user
// plant a secret of their own; the agent refuses to start instead, naming
// the path and the fix, and touches nothing.
TEST_F(SecretFileFixture, FolderOrFileOthersCanWriteIsRefused) {
  const Bytes mine(32, 0x5A);
  const fs::path dir = secretPath().parent_path();
  const std::string folderMessage =
      "folder " + dir.string() + " can be written by other users; make it private with: chmod 700 " + dir.string();
  const std::string fileMessage = "file " + secretPath().string() +
                                  " can be written by other users; make it private with: chmod 600 " +
                                  secretPath().string();
  struct Case {
    const char* name;
    unsigned folderMode;
    std::optional<unsigned> fileMode;  // nullopt: no file yet
    std::string message;
  };
  const Case cases[] = {
      {"world-writable folder", 0777, 0600, folderMessage},
      {"world-writable folder, no file yet", 0777, std::nullopt, folderMessage},
      {"sticky world-writable folder", 01777, 0600, folderMessage},
      {"group-writable folder", 0770, 0600, folderMessage},
      {"group-writable file", 0700, 0620, fileMessage},
      {"world-writable file", 0700, 0602, fileMessage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    if (c.fileMode) {
      writeFile(secretPath(), mine);
      fs::permissions(secretPath(), static_cast<fs::perms>(*c.fileMode));
    }
    fs::permissions(dir, static_cast<fs::perms>(c.folderMode));
    const auto got = loadOrCreateSecret();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.message);
    EXPECT_EQ(fs::status(dir).permissions(), static_cast<fs::perms>(c.folderMode));
    if (c.fileMode) {
      EXPECT_EQ(readFile(secretPath()), mine);
      EXPECT_EQ(fs::status(secretPath()).permissions(), static_cast<fs::perms>(*c.fileMode));
      EXPECT_EQ(folder(), std::vector<std::string>{"secret.bin"});
    } else {
      EXPECT_EQ(folder(), std::vector<std::string>{});
    }
  }
  // Readable by others is not a way in: such a file is taken and made 0600
  // (ValidFileIsReadAndMadeOwnerOnly); a folder that others may only read
  // and enter is fine too.
  fs::remove_all(dir);
  writeFile(secretPath(), mine);
  fs::permissions(dir, static_cast<fs::perms>(0755));
  const auto got = loadOrCreateSecret();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, mine);
}

TEST_F(SecretFileFixture, FolderOrFileOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user takes root";
  constexpr uid_t kNobody = 65534;
  const Bytes mine(32, 0x5A);
  const fs::path dir = secretPath().parent_path();
  writeFile(secretPath(), mine);
  fs::permissions(dir, fs::perms::owner_all);

  ASSERT_EQ(::chown(secretPath().c_str(), kNobody, kNobody), 0);
  auto got = loadOrCreateSecret();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "file " + secretPath().string() +
                                       " belongs to another user (uid 65534); remove it, or make it yours with: "
                                       "chown 0 " + secretPath().string() + " && chmod 600 " + secretPath().string());
  EXPECT_EQ(readFile(secretPath()), mine);

  ASSERT_EQ(::chown(secretPath().c_str(), 0, 0), 0);
  ASSERT_EQ(::chown(dir.c_str(), kNobody, kNobody), 0);
  got = loadOrCreateSecret();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "folder " + dir.string() +
                                       " belongs to another user (uid 65534); make it yours with: chown 0 " +
                                       dir.string() + " && chmod 700 " + dir.string());
  EXPECT_EQ(readFile(secretPath()), mine);
}
#endif

#ifdef _WIN32
bool underWine() {
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// The current user's SID as text, for access lists written in SDDL.
std::wstring currentUserSid() {
  HANDLE token = nullptr;
  EXPECT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  EXPECT_TRUE(::GetTokenInformation(token, TokenUser, buffer.data(), size, &size));
  ::CloseHandle(token);
  wchar_t* text = nullptr;
  EXPECT_TRUE(::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text));
  std::wstring sid = text;
  ::LocalFree(text);
  return sid;
}

// Gives path a protected access list: the user everything, plus `others`
// (SDDL entries).
void setAccessList(const fs::path& path, const std::wstring& others) {
  const std::wstring sddl = L"D:P(A;OICI;FA;;;" + currentUserSid() + L")" + others;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor,
                                                                      nullptr));
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted));
  DWORD err = ::SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT,
                                      DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                      nullptr, dacl, nullptr);
  ::LocalFree(descriptor);
  ASSERT_EQ(err, static_cast<DWORD>(ERROR_SUCCESS));
}

// Whether the access list of path admits Everyone at all.
bool everyoneAdmitted(const fs::path& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  EXPECT_EQ(::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                    nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  bool admitted = dacl == nullptr;
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if (allowed->Header.AceType == ACCESS_ALLOWED_ACE_TYPE && allowed->Mask != 0 &&
        ::IsWellKnownSid(&allowed->SidStart, WinWorldSid)) {
      admitted = true;
    }
  }
  ::LocalFree(descriptor);
  return admitted;
}

// As on POSIX: a folder or file that others may change is refused, naming
// the path and the fix, and left as it is; one that others may only read is
// taken and made owner-only again.
TEST_F(SecretFileFixture, FolderOrFileOthersCanChangeIsRefused) {
  const Bytes mine(32, 0x5A);
  const fs::path dir = secretPath().parent_path();
  struct Case {
    const char* name;
    std::wstring folderOthers, fileOthers;
    std::string prefix;
  };
  const std::string folderPrefix = "folder " + dir.string() + " can be written by other users (S-1-1-0); ";
  const std::string filePrefix = "file " + secretPath().string() + " can be written by other users (S-1-1-0); ";
  const Case cases[] = {
      {"folder anyone may change", L"(A;OICI;FA;;;WD)", L"", folderPrefix},
      {"folder anyone may add files to", L"(A;;0x100002;;;WD)", L"", folderPrefix},  // FILE_ADD_FILE | SYNCHRONIZE
      {"file anyone may write", L"", L"(A;;FW;;;WD)", filePrefix},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    writeFile(secretPath(), mine);
    setAccessList(secretPath(), c.fileOthers);
    setAccessList(dir, c.folderOthers);
    const auto got = loadOrCreateSecret();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message().substr(0, c.prefix.size()), c.prefix) << got.error().message();
    EXPECT_EQ(got.error().code(), platform::PrivateFileErrc::NotPrivate);
    EXPECT_EQ(readFile(secretPath()), mine);
    EXPECT_EQ(folder(), std::vector<std::string>{"secret.bin"});
  }

  fs::remove_all(dir);
  writeFile(secretPath(), mine);
  setAccessList(dir, L"(A;OICI;FR;;;WD)");
  setAccessList(secretPath(), L"(A;;FR;;;WD)");
  ASSERT_TRUE(everyoneAdmitted(secretPath()));
  const auto got = loadOrCreateSecret();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, mine);
  if (underWine() && everyoneAdmitted(secretPath())) {
    GTEST_SKIP() << "wine 8 limit: an access list set on a file only adds Unix mode bits, never takes others' read "
                    "bits away, so the owner-only list applied again cannot be seen";
  }
  EXPECT_FALSE(everyoneAdmitted(secretPath())) << "the owner-only list was not applied again";
}
#endif

}  // namespace
}  // namespace tarnwick
