#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/environment.hpp"
#include "common/io_run.hpp"
#include "common/temp_dir.hpp"
#include "platform/read_all.hpp"
#include "platform/pty.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using testing::runIo;
using testing::TempDir;

TEST(Process, FindsExecutablesOnThePathAsFullPaths) {
  auto sh = findExecutable("sh");
  ASSERT_TRUE(sh);
  EXPECT_EQ(sh->front(), '/');
  EXPECT_TRUE(std::filesystem::exists(*sh));
  EXPECT_EQ(findExecutable("no-such-program-xyz"), std::nullopt);
  EXPECT_EQ(findExecutable(""), std::nullopt);
  EXPECT_EQ(findExecutable("/bin/sh"), "/bin/sh");
  EXPECT_EQ(findExecutable("/etc/passwd"), std::nullopt);  // not executable
  EXPECT_EQ(findExecutable("/tmp"), std::nullopt);         // a folder
}

// Every program started by name is found by the one search: a relative PATH
// entry (which would depend on the working folder) never counts, and without
// PATH the system's default path applies.
TEST(Process, OneSearchForEveryProgramStart) {
  TempDir dir;
  for (const char* where : {"rel", "abs"}) {
    std::filesystem::create_directory(dir / where);
    testing::writeFileForTest(dir / where / "tarnwick-probe", std::string("#!/bin/sh\necho ") + where + "\n");
    std::filesystem::permissions(dir / where / "tarnwick-probe", std::filesystem::perms::owner_all);
  }
  const std::string relative = std::filesystem::relative(dir / "rel", std::filesystem::current_path()).string();
  ASSERT_NE(relative.front(), '/');
  const std::string absolute = (dir / "abs").string();
  {
    testing::ScopedEnv path({{"PATH", relative + "::" + absolute + ":/usr/bin:/bin"}});
    EXPECT_EQ(findExecutable("tarnwick-probe"), absolute + "/tarnwick-probe");
    EXPECT_EQ(runCommand({"tarnwick-probe"}, 10s).output, "abs\n");
    auto pty = openPty(ioContext().get_executor());
    ASSERT_TRUE(pty);
    ASSERT_TRUE((*pty)->start({"tarnwick-probe"}, {}));
    std::string out = runIo(testing::readAll(**pty));
    EXPECT_EQ(out, "abs\r\n");

    testing::ScopedEnv onlyRelative({{"PATH", relative}});
    EXPECT_EQ(findExecutable("tarnwick-probe"), std::nullopt);
    EXPECT_EQ(runCommand({"tarnwick-probe"}, 10s).status.error().message(),
              "\"tarnwick-probe\": executable file not found in PATH");
  }
  testing::ScopedEnv unset({{"PATH", std::nullopt}});
  auto sh = findExecutable("sh");
  ASSERT_TRUE(sh);
  EXPECT_TRUE(sh == "/bin/sh" || sh == "/usr/bin/sh") << *sh;
  EXPECT_EQ(runCommand({"sh", "-c", "echo ok"}, 10s).output, "ok\n");
  EXPECT_EQ(findExecutable(std::string("sh\0x", 4)), std::nullopt);
}

TEST(Process, RunCapturesCombinedOutputAndStatus) {
  struct Case {
    std::string script;
    std::string output;
    std::string failure;  // empty: success
  };
  const Case cases[] = {
      {"echo out; echo err >&2; echo out2", "out\nerr\nout2\n", ""},
      {"echo bad >&2; exit 3", "bad\n", "exit status 3"},
      {"kill -TERM $$", "", "signal: TERM"},
      {"read x; echo \"[$x]\"", "[]\n", ""},  // standard input is empty
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    CommandRun run = runCommand({"sh", "-c", c.script}, 10s);
    EXPECT_EQ(run.output, c.output);
    if (c.failure.empty()) {
      EXPECT_TRUE(run.status) << run.status.error().message();
    } else {
      ASSERT_FALSE(run.status);
      EXPECT_EQ(run.status.error().message(), c.failure);
    }
  }
  CommandRun discarded = runCommand({"sh", "-c", "echo hidden; exit 4"}, 10s, false);
  EXPECT_EQ(discarded.output, "");
  EXPECT_EQ(discarded.status.error().message(), "exit status 4");
}

TEST(Process, RunFailsClearlyForAProgramThatCannotStart) {
  const std::size_t before = testing::openDescriptorCount();
  CommandRun run = runCommand({"no-such-program-xyz", "x"}, 10s);
  ASSERT_FALSE(run.status);
  EXPECT_EQ(run.status.error().message(), "\"no-such-program-xyz\": executable file not found in PATH");
  EXPECT_EQ(testing::openDescriptorCount(), before);
}

TEST(Process, RunIsBoundedAndKillsWhatItStarted) {
  TempDir dir;
  auto pidFile = (dir / "pid").string();
  const std::size_t before = testing::openDescriptorCount();
  CommandRun run = runCommand({"sh", "-c", "echo started; sleep 300 & echo $! > " + pidFile + "; wait"}, 300ms);
  ASSERT_FALSE(run.status);
  EXPECT_EQ(run.status.error().message(), "timed out after 300ms");
  EXPECT_EQ(run.output, "started\n");
  EXPECT_EQ(testing::openDescriptorCount(), before);
  std::string pid = testing::readFileForTest(pidFile);
  while (!pid.empty() && pid.back() == '\n') pid.pop_back();
  ASSERT_FALSE(pid.empty());
  testing::runIoUntil([&] {
    return !std::filesystem::exists("/proc/" + pid) ||
           testing::readFileForTest("/proc/" + pid + "/stat").find(" Z ") != std::string::npos;
  });
}

TEST(Process, RunEndsWithTheProgramEvenWhenADescendantKeepsTheOutputOpen) {
  TempDir dir;
  auto pidFile = (dir / "pid").string();
  // The background sleep inherits the output pipe and outlives its parent.
  CommandRun run = runCommand({"sh", "-c", "sleep 300 & echo $! > " + pidFile + "; echo done"}, 20s);
  EXPECT_TRUE(run.status) << run.status.error().message();
  EXPECT_EQ(run.output, "done\n");
  std::string pid = testing::readFileForTest(pidFile);
  while (!pid.empty() && pid.back() == '\n') pid.pop_back();
  ASSERT_FALSE(pid.empty());
  EXPECT_TRUE(runCommand({"kill", pid}, 10s).status);
}

TEST(Process, DefaultShellIsAnExecutableFullPath) {
  std::string shell = defaultShellProgram();
  ASSERT_FALSE(shell.empty());
  EXPECT_EQ(shell.front(), '/');
  EXPECT_EQ(findExecutable(shell), shell);
  EXPECT_FALSE(platformIsWindows());
}

}  // namespace
}  // namespace tarnwick
