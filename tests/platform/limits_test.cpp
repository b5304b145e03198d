#include "platform/limits.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include "common/io_run.hpp"
#include "platform/process.hpp"
#include "platform/pty.hpp"
#include "platform/read_all.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;

// The agent raises its own open-file limit; what it starts gets the limit the
// agent started with. (The first raise of a process is the one remembered, so
// this is the only test here that raises.)
TEST(Limits, ChildrenGetTheOpenFileLimitTheAgentStartedWith) {
  rlimit original{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
  if (original.rlim_max != RLIM_INFINITY && original.rlim_max <= 256) GTEST_SKIP() << "hard limit too low";
  rlimit lowered = original;
  lowered.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);

  platform::raiseOpenFileLimit();
  rlimit raised{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &raised), 0);
  EXPECT_EQ(raised.rlim_cur, original.rlim_max);

  EXPECT_EQ(runCommand({"sh", "-c", "ulimit -n"}, 10s).output, "256\n");
  auto pty = openPty(ioContext().get_executor());
  ASSERT_TRUE(pty);
  ASSERT_TRUE((*pty)->start({"sh", "-c", "ulimit -n"}, {}));
  std::string out = testing::runIo(testing::readAll(**pty));
  EXPECT_EQ(out, "256\r\n");
  setrlimit(RLIMIT_NOFILE, &original);
}

}  // namespace
}  // namespace tarnwick
