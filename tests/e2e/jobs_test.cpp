// A shell that exits while a job it started still holds the terminal.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <thread>

#include "e2e/e2e_support.hpp"

namespace tarnwick::testing {
namespace {

bool processGone(const std::string& pid) {
  return !std::filesystem::exists("/proc/" + pid) ||
         readFileForTest("/proc/" + pid + "/stat").find(") Z ") != std::string::npos;
}

TEST(Jobs, ShellExitingWithABackgroundJobReportsItsExitAndHangsUpTheJob) {
  if (!std::filesystem::exists("/bin/bash")) GTEST_SKIP() << "bash is not installed";
  TempDir dir;
  AgentProcess agent;
  auto client = mustAuthenticate(agent);
  auto id = mustOpen(*client, "/bin/bash");
  const std::string pidFile = (dir / "job").string();
  ASSERT_TRUE(client->sendInput(id, "echo before-$((6*7)); (exec sleep 100000) & echo $! > " + pidFile +
                                        "; exit 7\r"));
  auto exit = client->expect<ExitPayload>(kTypeExit, 10s);
  ASSERT_TRUE(exit) << exit.error().message() << "\n" << client->output(id).Data;
  EXPECT_EQ(exit->SessionID, id);
  EXPECT_EQ(exit->Code, 7);
  EXPECT_NE(client->output(id).Data.find("before-42"), std::string::npos) << client->output(id).Data;
  expectSessionGone(*client, id);

  std::string job = readFileForTest(pidFile);
  while (!job.empty() && job.back() == '\n') job.pop_back();
  ASSERT_FALSE(job.empty());
  for (int i = 0; i < 200 && !processGone(job); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(processGone(job)) << "the job left on the closed terminal still runs";
  if (!processGone(job)) ::kill(std::stoi(job), SIGKILL);
}

}  // namespace
}  // namespace tarnwick::testing
