#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "common/environment.hpp"
#include "common/temp_dir.hpp"
#include "config/config.hpp"
#include "pairing/pairing.hpp"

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

}  // namespace
}  // namespace tarnwick
