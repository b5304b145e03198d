// A session's output on its way to a client: the connection's bounded window
// of unwritten output still passes the client's back-pressure on to the
// program, and everything arrives whole and in order.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "common/temp_dir.hpp"
#include "e2e/e2e_support.hpp"

namespace tarnwick::testing {
namespace {

constexpr int kLines = 20000;  // 2,048 bytes each: some 40 MB, far above the kernel's buffers

// The last number the program noted (it appends one line per step, so the
// file is never seen empty while it waits in the middle of a step).
long progressOf(const std::string& file) {
  std::ifstream in(file);
  long value = -1, next = 0;
  while (in >> next) value = next;
  return value;
}

TEST(Output, AClientThatStopsReadingStopsTheProgramAndThenGetsEverythingInOrder) {
  TempDir data;
  const std::string progress = (data / "progress").string();
  AgentProcess agent;
  auto client = mustAuthenticate(agent);
  auto id = mustOpen(*client);
  // Numbered lines; the program notes how far it has got after each.
  ASSERT_TRUE(client->sendInput(id, "i=0; while [ $i -lt " + std::to_string(kLines) +
                                        " ]; do i=$((i+1)); printf '%07d%2040s\\n' $i ''; echo $i >> " +
                                        progress + "; done; echo END$((1+1))\n"));

  // The client reads nothing. Once the socket buffers, the window and the
  // terminal are full, the program stops. (All within the 10-second write
  // limit, which would end the connection.)
  long before = -1, now = progressOf(progress);
  for (int i = 0; i < 12 && (now <= 0 || now != before); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    before = now;
    now = progressOf(progress);
  }
  ASSERT_GT(now, 0) << "the program never started";
  ASSERT_EQ(now, before) << "the program kept going while nobody read its output";
  EXPECT_LT(now, kLines) << "the whole output fitted in buffers: nothing was held back";
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(progressOf(progress), now);

  // Reading again, every line arrives, once and in order, in contiguous chunks.
  ASSERT_TRUE(client->waitForOutput(id, "END2", 120s)) << agent.log();
  const SessionOutput& out = client->output(id);
  for (std::size_t i = 1; i < out.Seqs.size(); ++i) ASSERT_EQ(out.Seqs[i], out.Seqs[i - 1] + 1);
  const std::string blank(2040, ' ');
  int expected = 1;
  std::size_t at = 0;
  while (at < out.Data.size()) {
    std::size_t end = out.Data.find("\r\n", at);
    if (end == std::string::npos) break;
    std::string line = out.Data.substr(at, end - at);
    at = end + 2;
    // The first line may follow the shell's prompt.
    if (line.size() < 7 + blank.size() || line.compare(line.size() - blank.size(), blank.size(), blank) != 0) continue;
    ASSERT_EQ(std::stoi(line.substr(line.size() - blank.size() - 7, 7)), expected) << "line lost, doubled or out of order";
    ++expected;
  }
  EXPECT_EQ(expected, kLines + 1);
}

// A client that closes while its session's output streams ends normally: the
// write its close frame interrupts is no failure of the agent's, and the log
// says nothing of it.
TEST(Output, AClientClosingInTheMiddleOfOutputIsNoFailure) {
  AgentProcess agent;
  for (int round = 0; round < 5; ++round) {
    auto client = mustAuthenticate(agent);
    auto id = mustOpen(*client);
    ASSERT_TRUE(client->sendInput(id, "yes 0123456789abcdef0123456789abcdef0123456789abcdef | head -n 1000000\n"));
    ASSERT_TRUE(client->waitForOutput(id, "0123456789abcdef\r\n0123456789abcdef", 10s));
    ASSERT_TRUE(client->close()) << agent.log();
  }
  // The last connection's end is logged, if at all, by the time a new
  // client has authenticated and opened a session.
  auto last = mustAuthenticate(agent);
  mustOpen(*last);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(agent.log().find("ws read:"), std::string::npos) << agent.log();
}

}  // namespace
}  // namespace tarnwick::testing
