// The process helper the command-line and end-to-end tests rely on.
#include "common/process.hpp"

#include <gtest/gtest.h>

#include <csignal>

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;

TEST(ProcessHelper, CapturesBothStreamsStatusInputAndEnvironment) {
  ProcessOptions options;
  options.Stdin = "from stdin";
  options.Env = {{"HELPER_SET", "set value"}, {"HOME", std::nullopt}};
  ProcessResult r = runProcess(
      {"/bin/sh", "-c", "cat; echo \"|$HELPER_SET|${HOME-unset}|\"; printf 'to stderr' >&2; exit 3"}, options);
  EXPECT_EQ(r.Stdout, "from stdin|set value|unset|\n");
  EXPECT_EQ(r.Stderr, "to stderr");
  EXPECT_EQ(r.ExitCode, 3);
  EXPECT_EQ(r.Signal, 0);
  EXPECT_FALSE(r.TimedOut);
}

TEST(ProcessHelper, LargeOutputOnBothStreamsDoesNotDeadlock) {
  ProcessResult r = runProcess({"/bin/sh", "-c", "head -c 300000 /dev/zero; head -c 200000 /dev/zero >&2"});
  EXPECT_EQ(r.Stdout.size(), 300000u);
  EXPECT_EQ(r.Stderr.size(), 200000u);
  EXPECT_EQ(r.ExitCode, 0);
}

TEST(ProcessHelper, KillsAProcessThatOutlivesItsTimeLimit) {
  ProcessOptions options;
  options.Timeout = 200ms;
  ProcessResult r = runProcess({"/bin/sh", "-c", "echo started; exec sleep 60"}, options);
  EXPECT_TRUE(r.TimedOut);
  EXPECT_EQ(r.Signal, SIGKILL);
  EXPECT_EQ(r.Stdout, "started\n");
}

TEST(ProcessHelper, WaitsForOutputThenTerminates) {
  ChildProcess child({"/bin/sh", "-c", "echo ready >&2; while read line; do echo \"got $line\"; done"});
  ASSERT_TRUE(child.waitForOutput(Stream::Stderr, "ready", 10s));
  child.writeStdin("one\n");
  ASSERT_TRUE(child.waitForOutput(Stream::Stdout, "got one\n", 10s));
  EXPECT_FALSE(child.waitForOutput(Stream::Stdout, "never", 50ms));
  ProcessResult r = child.terminate();
  EXPECT_EQ(r.Signal, SIGTERM);
  EXPECT_EQ(r.Stdout, "got one\n");
}

}  // namespace
}  // namespace tarnwick::testing
