// Owner-only folders and files on Windows, and paths with non-ASCII names,
// run under wine.
#include "platform/files.hpp"

#include <gtest/gtest.h>

#include <aclapi.h>
#include <windows.h>

#include <memory>

#include "common/environment.hpp"
#include "common/temp_dir.hpp"
#include "config/config.hpp"
#include "platform/atomic_file.hpp"

namespace tarnwick::platform {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
namespace fs = std::filesystem;

std::vector<unsigned char> currentUserSid() {
  HANDLE token = nullptr;
  EXPECT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  EXPECT_TRUE(::GetTokenInformation(token, TokenUser, buffer.data(), size, &size));
  ::CloseHandle(token);
  PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  auto* bytes = static_cast<unsigned char*>(sid);
  return {bytes, bytes + ::GetLengthSid(sid)};
}

bool underWine() {
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

constexpr const char* kWineAccessLists =
    "wine 8 limit: file access lists are not stored; wine answers with one made from the Unix mode bits "
    "(SYSTEM and the user, not protected), so only \"nobody else has access\" was checked";

// The access list of path: protected, one entry allowing the current user
// everything. Under wine: every entry is the user's or SYSTEM's.
void expectOwnerOnly(const fs::path& path) {
  SCOPED_TRACE(pathToUTF8(path));
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD err = ::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                      &dacl, nullptr, &descriptor);
  ASSERT_EQ(err, static_cast<DWORD>(ERROR_SUCCESS));
  std::unique_ptr<void, decltype(&::LocalFree)> owned(descriptor, &::LocalFree);
  ASSERT_NE(dacl, nullptr) << "no access list admits everyone";
  const std::vector<unsigned char> user = currentUserSid();
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID system = nullptr;
  ASSERT_TRUE(::AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &system));
  bool userHasAll = false;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(::GetAce(dacl, i, &ace));
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    ASSERT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    const bool isUser = ::EqualSid(&allowed->SidStart, const_cast<unsigned char*>(user.data()));
    EXPECT_TRUE(isUser || (underWine() && ::EqualSid(&allowed->SidStart, system))) << "entry " << i;
    if (isUser && (allowed->Mask & FILE_ALL_ACCESS) == FILE_ALL_ACCESS) userHasAll = true;
  }
  ::FreeSid(system);
  EXPECT_TRUE(userHasAll);
  if (underWine()) return;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(::GetSecurityDescriptorControl(descriptor, &control, &revision));
  EXPECT_TRUE(control & SE_DACL_PROTECTED) << "inherits from the folders above";
  EXPECT_EQ(dacl->AceCount, 1);
}

TEST(WindowsFiles, PrivateFoldersAndAtomicWritesAreOwnerOnly) {
  TempDir dir;
  const fs::path folder = dir.path() / pathFromUTF8("\u65e5\u672c\u8a9e") / pathFromUTF8("Zo\u00eb");
  ASSERT_TRUE(createPrivateDirectories(folder));
  expectOwnerOnly(folder);
  expectOwnerOnly(folder.parent_path());
  const fs::path file = folder / "secret.bin";
  auto written = writeFileAtomic(file, "0123456789", ".secret-*");
  ASSERT_TRUE(written) << written.error().message();
  expectOwnerOnly(file);
  auto content = readWholeFile(file);
  ASSERT_TRUE(content) << content.error().message();
  EXPECT_EQ(*content, "0123456789");
  // Saving again replaces the file.
  ASSERT_TRUE(writeFileAtomic(file, "second", ".secret-*"));
  EXPECT_EQ(readWholeFile(file).value_or(""), "second");
  EXPECT_EQ(testing::listFolder(folder), std::vector<std::string>{"secret.bin"});
  if (underWine()) GTEST_SKIP() << kWineAccessLists;
}

// A new temporary file is owner-only from the start (before restrictToOwner)
// and nobody else can open it while it is being written.
TEST(WindowsFiles, TemporaryFilesAreOwnerOnlyAndUnsharedFromTheStart) {
  TempDir dir;
  auto created = createTempFile(dir.path(), ".secret-*");
  ASSERT_TRUE(created) << created.error().message();
  for (DWORD access : {DWORD{GENERIC_READ}, DWORD{GENERIC_WRITE}}) {
    HANDLE other = ::CreateFileW(created->Path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, 0, nullptr);
    const DWORD err = ::GetLastError();
    EXPECT_EQ(other, INVALID_HANDLE_VALUE);
    if (other != INVALID_HANDLE_VALUE) ::CloseHandle(other);
    EXPECT_EQ(err, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  }
  ASSERT_TRUE(closeFile(created->File, created->Path));
  expectOwnerOnly(created->Path);
  if (underWine()) GTEST_SKIP() << kWineAccessLists;
}

TEST(WindowsFiles, ConfigurationLivesUnderAppDataOrTheRoamingProfile) {
  TempDir dir;
  const std::string appData = pathToUTF8(dir.path() / pathFromUTF8("Zo\u00eb \u65e5\u672c"));
  {
    ScopedEnv env({{"APPDATA", appData}});
    EXPECT_EQ(pathToUTF8(configFilePath()), appData + "\\tarnwick\\agent.json");
    AgentConfig config;
    config.MachineName = "B\u00fcro \u65e5\u672c";
    config.PairingSecret = "c2VjcmV0";
    ASSERT_TRUE(saveConfig(config));
    expectOwnerOnly(configFilePath());
    expectOwnerOnly(configFilePath().parent_path());
    auto loaded = loadConfig();
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->MachineName, config.MachineName);
    ASSERT_TRUE(clearConfig());
    EXPECT_TRUE(clearConfig()) << "a missing file counts as cleared";
    auto missing = loadConfig();
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is(std::errc::no_such_file_or_directory)) << missing.error().message();
  }
  {
    const std::string profile = pathToUTF8(dir.path() / pathFromUTF8("J\u00fcrgen"));
    ScopedEnv env({{"APPDATA", ""}, {"USERPROFILE", profile}});
    EXPECT_EQ(pathToUTF8(configFilePath()), profile + "\\AppData\\Roaming\\tarnwick\\agent.json");
  }
}

}  // namespace
}  // namespace tarnwick::platform
