// The real executable on a pseudo terminal draws the code after its text;
// with its output redirected it writes exactly the text it always wrote.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/agent_process.hpp"
#include "common/environment.hpp"
#include "common/io_run.hpp"
#include "common/process.hpp"
#include "common/temp_dir.hpp"
#include "pairing/pairing.hpp"
#include "pairing/qr.hpp"
#include "platform/pty.hpp"
#include "qr/qr_support.hpp"
#include "commands/serve.hpp"
#include "support/base64.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using Env = testing::ScopedEnv::Changes;

// A terminal that wants the code: colour allowed, not "dumb".
const Env kColourTerminal = {{"TERM", "xterm-256color"}, {"NO_COLOR", std::nullopt}};

// What a terminal shows: its line discipline turns "\n" into "\r\n".
std::string onTerminal(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

bool containsDrawing(std::string_view text) {
  return text.find('\x1b') != std::string_view::npos || text.find("\u2580") != std::string_view::npos ||
         text.find("\u2584") != std::string_view::npos || text.find("\u2588") != std::string_view::npos;
}

bool portAccepts(std::uint16_t port) {
  asio::io_context context;
  asio::ip::tcp::socket socket(context);
  boost::system::error_code ec;
  socket.connect({asio::ip::make_address_v4("127.0.0.1"), port}, ec);
  return !ec;
}

struct PtyRun {
  std::string output;
  std::optional<std::int32_t> code;
};

// Runs the executable on a fresh pseudo terminal with the test's
// environment. Reads until its output ends or stop(output) holds; then ends
// it (a program that is still running is killed) and reaps it. A program
// that neither ends nor satisfies stop within the limit is killed.
PtyRun runOnTerminal(const std::vector<std::string>& args,
                     const std::function<bool(const std::string&)>& stop = {},
                     std::chrono::milliseconds limit = 20s) {
  auto pty = openPty(ioContext().get_executor());
  if (!pty) throw std::runtime_error("openPty: " + pty.error().message());
  std::vector<std::string> argv{testing::tarnwickBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  if (auto started = (*pty)->start(argv, {}); !started) throw std::runtime_error(started.error().message());
  Pty& terminal = **pty;

  asio::steady_timer watchdog(ioContext(), limit);
  watchdog.async_wait([&](boost::system::error_code ec) {
    if (!ec) terminal.kill();
  });
  PtyRun run = testing::runIo([&]() -> asio::awaitable<PtyRun> {
    PtyRun r;
    std::vector<std::uint8_t> buffer(4096);
    bool stopped = false;
    for (;;) {
      if (!stopped && stop && stop(r.output)) {
        stopped = true;
        terminal.kill();
      }
      PtyRead read = co_await terminal.read(buffer);
      r.output.append(reinterpret_cast<const char*>(buffer.data()), read.count);
      if (read.ended) break;
    }
    r.code = co_await terminal.wait();
    co_return r;
  }(), limit + 10s);
  watchdog.cancel();
  return run;
}

struct OnTerminal : ::testing::Test {
  testing::TempDir appData;

  // The legacy secret, as the executable made it.
  Bytes secret() const {
    const std::string content = testing::readFileForTest(appData / "tarnwick" / "secret.bin");
    return Bytes(content.begin(), content.end());
  }
  Env env(const Env& changes = {}) const {
    Env all = kColourTerminal;
    all.emplace_back("APPDATA", appData.path().string());
    all.insert(all.end(), changes.begin(), changes.end());
    return all;
  }
  // The code drawn after the text must decode to exactly url.
  static void expectCodeOf(std::string_view drawing, const std::string& url) {
    auto grid = testing::parseDrawing(drawing);
    ASSERT_TRUE(grid) << grid.error() << "\n" << drawing;
    auto decoded = testing::decodeWithZbar(*grid);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, url);
  }
};

TEST_F(OnTerminal, ShowPairingDrawsTheCodeUnlessSwitchedOff) {
  if (!qrSupported()) GTEST_SKIP() << "this build has no QR encoder";
  struct Case {
    std::vector<std::string> args;
    Env env;
    std::int64_t port;
    bool drawn;
  };
  const Case cases[] = {
      {{"--show-pairing"}, {}, 8910, true},
      {{"--show-pairing", "--port", "7000", "--qr"}, {}, 7000, true},
      {{"--show-pairing", "--qr=false"}, {}, 8910, false},
      {{"--show-pairing", "-qr=0", "-port=7000"}, {}, 7000, false},
      {{"--show-pairing"}, {{"NO_COLOR", "1"}}, 8910, false},
      {{"--show-pairing"}, {{"NO_COLOR", ""}}, 8910, true},
      {{"--show-pairing"}, {{"TERM", "dumb"}}, 8910, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + (c.env.empty() ? "" : " " + c.env.front().first));
    testing::ScopedEnv scoped(env(c.env));
    const PtyRun run = runOnTerminal(c.args);
    EXPECT_EQ(run.code, 0) << run.output;
    const std::string text = onTerminal(pairingURL(hostname(), c.port, secret()) + "\n");
    ASSERT_TRUE(run.output.starts_with(text)) << run.output;
    if (!c.drawn) {
      EXPECT_EQ(run.output, text);
      continue;
    }
    EXPECT_TRUE(run.output.ends_with("\x1b[0m\r\n\r\n")) << "an empty line follows the code";
    expectCodeOf(std::string_view(run.output).substr(text.size()), pairingURL(hostname(), c.port, secret()));
  }
}

TEST_F(OnTerminal, ServeBannerIsFollowedByTheCodeOfItsPairURL) {
  if (!qrSupported()) GTEST_SKIP() << "this build has no QR encoder";
  testing::ScopedEnv scoped(env());
  // The end of the drawing: the reset of its last line, then the empty line.
  const PtyRun run = runOnTerminal({"serve", "--port", "0"}, [](const std::string& output) {
    return output.find("\x1b[0m\r\n\r\n") != std::string::npos;
  });
  const std::string url = pairingURL(hostname(), 0, secret());
  BannerFacts facts;
  facts.Port = 0;
  facts.SecretDescription = "self-generated (peer-to-peer)";
  facts.PairURL = url;
  const std::string banner = onTerminal(buildBanner(facts));
  ASSERT_TRUE(run.output.starts_with(banner)) << run.output;
  const std::size_t end = run.output.find("\x1b[0m\r\n\r\n");
  ASSERT_NE(end, std::string::npos) << run.output;
  expectCodeOf(std::string_view(run.output).substr(banner.size(), end + 8 - banner.size()), url);
}

TEST_F(OnTerminal, BackendModeHasNoPairURLAndDrawsNoCode) {
  Bytes issued(32, 0x5a);
  const std::string config = R"({"backendUrl":"http://127.0.0.1:9","machineId":"m-42","machineName":"office pc",)"
                             R"("agentToken":"token","pairingSecret":")" +
                             base64Encode(issued) + R"("})";
  std::filesystem::create_directories(appData / "tarnwick");
  testing::writeFileForTest(appData / "tarnwick" / "agent.json", config);
  testing::ScopedEnv scoped(env());
  const std::uint16_t port = testing::freeLoopbackPort();
  // Once the agent listens, everything it writes at start is written.
  const PtyRun run = runOnTerminal({"serve", "--port", std::to_string(port)},
                                   [port](const std::string& output) {
                                     if (output.find("\u2514") == std::string::npos) return false;
                                     for (int i = 0; i < 200 && !portAccepts(port); ++i) {
                                       std::this_thread::sleep_for(25ms);
                                     }
                                     return true;
                                   });
  EXPECT_NE(run.output.find("\u2502 machine id: m-42\r\n"), std::string::npos) << run.output;
  EXPECT_FALSE(containsDrawing(run.output)) << run.output;
}

TEST_F(OnTerminal, RedirectedOutputIsTheTextAlone) {
  testing::ScopedEnv scoped(env());
  const auto shown = testing::runTarnwick({"--show-pairing", "--qr"});
  EXPECT_EQ(shown.ExitCode, 0) << shown.Stderr;
  EXPECT_EQ(shown.Stdout, pairingURL(hostname(), 8910, secret()) + "\n");
  EXPECT_EQ(shown.Stderr, "");

  testing::AgentProcess agent(
      testing::AgentOptions().env("APPDATA", appData.path().string()).env("TERM", "xterm-256color").env("NO_COLOR", std::nullopt));
  BannerFacts facts;
  facts.Port = agent.port();
  facts.SecretDescription = "self-generated (peer-to-peer)";
  facts.PairURL = pairingURL(hostname(), agent.port(), secret());
  EXPECT_EQ(agent.log(), buildBanner(facts));
}

}  // namespace
}  // namespace tarnwick
