#include "platform/files.hpp"

#include <gtest/gtest.h>

#include <set>

#include "common/temp_dir.hpp"

namespace tarnwick::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(Files, MissingFileIsRecognisable) {
  TempDir tmp;
  auto read = readWholeFile(tmp / "absent.json");
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().is(std::errc::no_such_file_or_directory)) << read.error().message();
  EXPECT_NE(read.error().message().find((tmp / "absent.json").string()), std::string::npos);

  auto removed = removeFile(tmp / "absent.json");
  ASSERT_FALSE(removed);
  EXPECT_TRUE(removed.error().is(std::errc::no_such_file_or_directory));
}

TEST(Files, ReadsWholeFileIncludingZeroBytes) {
  TempDir tmp;
  std::string content(20000, 'x');
  content[5] = '\0';
  testing::writeFileForTest(tmp / "f", content);
  auto read = readWholeFile(tmp / "f");
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, content);
}

TEST(Files, CreatesOwnerOnlyFoldersWithParents) {
  TempDir tmp;
  fs::path deep = tmp / "a" / "b" / "c";
  ASSERT_TRUE(createPrivateDirectories(deep));
  for (fs::path p : {tmp / "a", tmp / "a" / "b", deep}) {
    EXPECT_TRUE(fs::is_directory(p));
#ifndef _WIN32  // Windows has access lists instead (files_windows_test.cpp)
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_all) << p;
#endif
  }
  EXPECT_TRUE(createPrivateDirectories(deep)) << "an existing folder is fine";
}

TEST(Files, FolderBlockedByAFileFails) {
  TempDir tmp;
  testing::writeFileForTest(tmp / "file", "x");
  for (fs::path p : {tmp / "file", tmp / "file" / "sub" / "deeper"}) {
    auto made = createPrivateDirectories(p);
    ASSERT_FALSE(made) << p;
    EXPECT_TRUE(made.error().is(std::errc::not_a_directory)) << made.error().message();
  }
  EXPECT_EQ(testing::readFileForTest(tmp / "file"), "x");
}

TEST(Files, TempFilesFollowThePatternAndAreNew) {
  TempDir tmp;
  std::set<std::string> names;
  for (int i = 0; i < 20; ++i) {
    auto temp = createTempFile(tmp.path(), ".agent-*.json");
    ASSERT_TRUE(temp) << temp.error().message();
    std::string name = temp->Path.filename().string();
    EXPECT_EQ(temp->Path.parent_path(), tmp.path());
    EXPECT_TRUE(name.starts_with(".agent-") && name.ends_with(".json") && name.size() > 12) << name;
    names.insert(name);
    ASSERT_TRUE(closeFile(temp->File, temp->Path));
  }
  EXPECT_EQ(names.size(), 20u);

  auto plain = createTempFile(tmp.path(), ".secret-");
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->Path.filename().string().starts_with(".secret-"));

  auto nowhere = createTempFile(tmp / "missing", ".x-*");
  ASSERT_FALSE(nowhere);
  EXPECT_TRUE(nowhere.error().is(std::errc::no_such_file_or_directory));
}

TEST(Files, WriteSyncCloseRename) {
  TempDir tmp;
  testing::writeFileForTest(tmp / "target", "old");
  auto temp = createTempFile(tmp.path(), "t*");
  ASSERT_TRUE(temp);
  ASSERT_TRUE(restrictToOwner(temp->File, temp->Path));
  ASSERT_TRUE(writeAll(temp->File, temp->Path, "new content"));
  ASSERT_TRUE(syncFile(temp->File, temp->Path));
  ASSERT_TRUE(closeFile(temp->File, temp->Path));
  EXPECT_FALSE(temp->File.isOpen());
  EXPECT_FALSE(closeFile(temp->File, temp->Path)) << "closing twice is an error";
  ASSERT_TRUE(renameReplace(temp->Path, tmp / "target"));
  EXPECT_EQ(testing::readFileForTest(tmp / "target"), "new content");
#ifndef _WIN32
  EXPECT_EQ(fs::status(tmp / "target").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif
  EXPECT_EQ(testing::listFolder(tmp.path()), std::vector<std::string>{"target"});
}

}  // namespace
}  // namespace tarnwick::platform
