#include "platform/atomic_file.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#endif

#include "common/temp_dir.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr fs::perms kOwnerReadWrite = fs::perms::owner_read | fs::perms::owner_write;

TEST(WriteFileAtomic, CreatesFoldersAndOwnerOnlyFile) {
  TempDir tmp;
  fs::path target = tmp / "one" / "two" / "agent.json";
  auto written = writeFileAtomic(target, "{\n  \"a\": 1\n}", ".agent-*.json");
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(testing::readFileForTest(target), "{\n  \"a\": 1\n}");
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, kOwnerReadWrite);
  EXPECT_EQ(fs::status(tmp / "one").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(tmp / "one" / "two").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(testing::listFolder(target.parent_path()), std::vector<std::string>{"agent.json"});
}

TEST(WriteFileAtomic, ReplacesExistingFileAndItsMode) {
  TempDir tmp;
  fs::path target = tmp / "agent.json";
  testing::writeFileForTest(target, "a much longer previous content that must vanish entirely");
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  ASSERT_TRUE(writeFileAtomic(target, "short", ".agent-*.json"));
  EXPECT_EQ(testing::readFileForTest(target), "short");
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, kOwnerReadWrite);
  EXPECT_EQ(testing::listFolder(tmp.path()), std::vector<std::string>{"agent.json"});
}

TEST(WriteFileAtomic, FolderThatCannotBeCreatedLeavesNothing) {
  TempDir tmp;
  testing::writeFileForTest(tmp / "blocker", "keep");
  auto written = writeFileAtomic(tmp / "blocker" / "tarnwick" / "agent.json", "data", ".agent-*.json");
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().is(std::errc::not_a_directory)) << written.error().message();
  EXPECT_EQ(testing::readFileForTest(tmp / "blocker"), "keep");
  EXPECT_EQ(testing::listFolder(tmp.path()), std::vector<std::string>{"blocker"});
}

TEST(WriteFileAtomic, FailedRenameRemovesTheTemporaryFile) {
  TempDir tmp;
  // A non-empty folder where the file should go: the rename is refused.
  fs::create_directories(tmp / "agent.json" / "inside");
  auto written = writeFileAtomic(tmp / "agent.json", "data", ".agent-*.json");
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().message().find("rename"), std::string::npos) << written.error().message();
  EXPECT_EQ(testing::listFolder(tmp.path()), std::vector<std::string>{"agent.json"});
  EXPECT_TRUE(fs::is_directory(tmp / "agent.json" / "inside"));
}

#ifndef _WIN32
// Lowers the largest file this process may write, so the disk "refuses"
// the write with EFBIG instead of raising SIGXFSZ.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    oldHandler_ = ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit lowered = old_;
    lowered.rlim_cur = bytes;
    ok_ = ::setrlimit(RLIMIT_FSIZE, &lowered) == 0;
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, oldHandler_);
  }
  bool ok() const { return ok_; }

 private:
  rlimit old_{};
  sighandler_t oldHandler_;
  bool ok_ = false;
};

TEST(WriteFileAtomic, RefusedWriteKeepsPreviousFileAndLeavesNoTemporary) {
  TempDir tmp;
  fs::path target = tmp / "agent.json";
  testing::writeFileForTest(target, "previous");
  Result<> written;
  {
    FileSizeLimit limit(16);
    ASSERT_TRUE(limit.ok());
    written = writeFileAtomic(target, std::string(4096, 'n'), ".agent-*.json");
  }
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().is(std::errc::file_too_large)) << written.error().message();
  EXPECT_EQ(testing::readFileForTest(target), "previous");
  EXPECT_EQ(testing::listFolder(tmp.path()), std::vector<std::string>{"agent.json"});
}
#endif

}  // namespace
}  // namespace tarnwick
