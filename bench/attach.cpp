// The attach client's cost, against a phone-like client on the same relay
// path in the same run: both reach one real agent through the fake
// backend's client relay. Rounds are interleaved (phone, attach, phone,
// attach...) and medians reported.
//  - keystroke echo: one byte typed into a remote raw-mode `cat`, until it
//    is back (phone: in an output frame; attach: on the local terminal the
//    attach client writes to); the p50 ratio attach / phone;
//  - output throughput: `cat` of a large file in the remote shell, until
//    the line after it is seen (attach: shown on a local pseudo terminal);
//    the ratio attach / phone. For scale, the same file shown by a local
//    `cat` in such a terminal: what the terminal itself passes. And the
//    phone's echo behind a terminal (keystroke and echo each through a
//    raw-mode pseudo terminal, as the attach's): attach / that is what the
//    attach client itself adds.
// The attach's echo is timed on the terminal's own thread, as the phone's
// is on the thread that reads its connection.
// Usage: bench_attach [--rounds N] [--megabytes N] [--trips N]
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/agent_process.hpp"
#include "common/environment.hpp"
#include "common/fake_backend.hpp"
#include "common/temp_dir.hpp"
#include "common/terminal.hpp"
#include "common/ws_client.hpp"
#include "protocol/protocol.hpp"
#include "support/base64.hpp"
#include "support.hpp"

namespace tarnwick::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tarnwick::testing;

struct Settings {
  int rounds = 5;
  std::size_t megabytes = 100;
  int trips = 200;
};

Bytes secret() { return Bytes(32, 0x42); }

// The remote shell's commands: the marker's text differs from what is
// typed, so an echoed command line never counts as its output.
std::string catCommand(const fs::path& file) { return "cat '" + file.string() + "'; echo DONE-$((40+2))\r"; }
constexpr std::string_view kDone = "DONE-42";
constexpr std::string_view kRawCat = "stty raw -echo; echo CAT-$((1+1)); exec cat\r";
constexpr std::string_view kCatReady = "CAT-2";

class Phone {
 public:
  explicit Phone(const FakeBackend& backend) {
    const auto deadline = Clock::now() + 20s;
    for (;;) {
      int status = 0;
      auto c = WsTestClient::connect(backend.port(), ClientOptions().path("/client/ws/m-1"), &status);
      if (c) {
        client_ = std::move(*c);
        break;
      }
      if (status != 502 || Clock::now() > deadline) die("phone: " + c.error().message());
      std::this_thread::sleep_for(20ms);
    }
    if (auto ok = client_->authenticate(secret()); !ok) die("phone auth: " + ok.error().message());
    auto id = client_->openSession(80, 25);
    if (!id) die("phone open: " + id.error().message());
    session_ = *id;
  }

  void type(std::string_view bytes) {
    if (!client_->sendInput(session_, bytes)) die("phone: input");
  }

  // Reads output frames until text has been seen, keeping only a small tail.
  std::size_t readUntil(std::string_view text, std::chrono::seconds timeout = 300s) {
    std::string tail;
    std::size_t bytes = 0;
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      auto got = client_->receive(5s);
      if (!got) continue;
      if (got->Kind != MessageKind::Binary) continue;
      DecodedOutput out = decodeOutput(asBytes(got->Data));
      if (!out.IsOutput || out.SessionID != session_) continue;
      bytes += out.Data.size();
      tail.append(asText(out.Data));
      if (tail.find(text) != std::string::npos) return bytes;
      if (tail.size() > 256) tail.erase(0, tail.size() - 64);
    }
    die("phone: no \"" + std::string(text) + "\"");
  }

 private:
  std::unique_ptr<WsTestClient> client_;
  std::uint32_t session_ = 0;
};

// The real attach client in a local pseudo terminal; started again while
// the agent's relay link is not back yet (the relay answers 502).
class Attach {
 public:
  Attach() {
    const auto deadline = Clock::now() + 20s;
    for (;;) {
      terminal_ = std::make_unique<Terminal>(std::vector<std::string>{testing::tarnwickBinary(), "attach", "office"});
      if (terminal_->waitFor("[tarnwick] attached to", 20s)) return;
      if (terminal_->output().find("is offline") == std::string::npos || Clock::now() > deadline) {
        die("attach: " + terminal_->output());
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  ~Attach() {
    terminal_->type("\r~.");
    terminal_->waitForEnd(10s);
  }
  Terminal& terminal() { return *terminal_; }

 private:
  std::unique_ptr<Terminal> terminal_;
};

struct Round {
  double phoneEchoP50, phoneBehindTerminalEchoP50, attachEchoP50, phoneMBps, attachMBps, terminalMBps;
};

// A raw-mode pseudo terminal the phone's keystroke and echo pass through,
// as the attach's do: typed into the controlling side and read from the
// program's side, then the echo written there and read back.
class TerminalHop {
 public:
  TerminalHop() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0 ||
        ::ptsname_r(master_, name, sizeof name) != 0) {
      die("terminal hop: open");
    }
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    struct termios raw{};
    if (slave_ < 0 || ::tcgetattr(slave_, &raw) != 0) die("terminal hop: slave");
    ::cfmakeraw(&raw);
    if (::tcsetattr(slave_, TCSANOW, &raw) != 0) die("terminal hop: raw");
  }
  ~TerminalHop() {
    ::close(slave_);
    ::close(master_);
  }
  void in(char c) { pass(master_, slave_, c); }
  void out(char c) { pass(slave_, master_, c); }

 private:
  static void pass(int from, int to, char c) {
    char got = 0;
    if (::write(from, &c, 1) != 1 || ::read(to, &got, 1) != 1 || got != c) die("terminal hop: pass");
  }
  int master_ = -1;
  int slave_ = -1;
};

struct PhoneEcho {
  double plain, behindTerminal;  // p50s
};

// The phone's echo as it is, and as it would be behind a terminal like the
// attach's (the keystroke and the echo each crossing a pseudo terminal),
// trips of both kinds interleaved.
PhoneEcho echoP50Phone(Phone& phone, int trips) {
  phone.type(kRawCat);
  phone.readUntil(kCatReady);
  TerminalHop hop;
  std::vector<double> plain, behind;
  for (int i = 0; i < trips; ++i) {
    auto start = Clock::now();
    phone.type("x");
    phone.readUntil("x", 10s);
    plain.push_back(seconds(Clock::now() - start));

    start = Clock::now();
    hop.in('x');
    phone.type("x");
    phone.readUntil("x", 10s);
    hop.out('x');
    behind.push_back(seconds(Clock::now() - start));
  }
  return {median(plain), median(behind)};
}

double echoP50Attach(Attach& attach, int trips) {
  Terminal& t = attach.terminal();
  t.type(kRawCat);
  if (!t.waitFor(kCatReady, 10s)) die("attach: raw cat did not start");
  std::vector<double> times;
  for (int i = 0; i < trips; ++i) {
    auto took = t.echo("x", "x", 10s);
    if (!took) die("attach: no echo");
    times.push_back(seconds(*took));
  }
  return median(times);
}

}  // namespace
}  // namespace tarnwick::bench

int main(int argc, char** argv) {
  using namespace tarnwick;
  using namespace tarnwick::bench;
  Settings settings;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rounds") == 0) settings.rounds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--megabytes") == 0) settings.megabytes = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--trips") == 0) settings.trips = std::atoi(argv[i + 1]);
  }

  TempDir work;
  const fs::path big = work / "big.txt";
  {
    std::ofstream out(big, std::ios::binary);
    std::string line(99, 'a');
    line += '\n';
    for (std::size_t written = 0; written < settings.megabytes << 20; written += line.size()) out << line;
  }
  const std::size_t bigSize = fs::file_size(big);

  FakeBackend backend;
  const std::string secretText = base64Encode(secret());
  AgentProcess agent(AgentOptions()
                         .args({"-shell", "/bin/sh"})
                         .env("TARNWICK_SERVE_LIMITS", "retry=100ms")
                         .file("tarnwick/agent.json", R"({"backendUrl":")" + backend.baseURL() +
                                                          R"(","machineId":"m-1","machineName":"office pc",)"
                                                          R"("agentToken":"t","pairingSecret":")" +
                                                          secretText + "\"}"));
  if (!agent.waitForLog("[relay] connected to", 20s)) die("agent: " + agent.log());
  backend.reply("/machines", FakeReply::json(200, R"({"machines":[{"id":"m-1","name":"office pc","pairingSecret":")" +
                                                      secretText + R"("}]})"));
  TempDir home;
  fs::create_directories(home / "tarnwick");
  writeFileForTest(home / "tarnwick" / "agent.json",
                   R"({"backendUrl":")" + backend.baseURL() + R"(","machineId":"self","agentToken":"a",)"
                   R"("pairingSecret":"","sessionToken":"c"})");
  ScopedEnv env({{"APPDATA", home.path().string()}});

  std::vector<Round> rounds;
  for (int r = 0; r < settings.rounds; ++r) {
    Round round{};
    {
      Phone phone(backend);
      const auto start = Clock::now();
      phone.type(catCommand(big));
      const std::size_t bytes = phone.readUntil(kDone);
      round.phoneMBps = static_cast<double>(bytes) / 1e6 / seconds(Clock::now() - start);
      const PhoneEcho echo = echoP50Phone(phone, settings.trips);
      round.phoneEchoP50 = echo.plain;
      round.phoneBehindTerminalEchoP50 = echo.behindTerminal;
    }
    {
      Attach attach;
      Terminal& t = attach.terminal();
      t.discardOutput();
      const auto start = Clock::now();
      t.type(catCommand(big));
      if (!t.waitFor(kDone, 300s)) die("attach: the cat did not end");
      round.attachMBps = static_cast<double>(bigSize) / 1e6 / seconds(Clock::now() - start);
      t.discardOutput();
      round.attachEchoP50 = echoP50Attach(attach, settings.trips);
    }
    {
      // The terminal alone: the same file shown by a local cat, the most
      // any client showing it in this terminal could reach.
      Terminal local({"/bin/sh", "-c", "stty raw -echo; cat '" + big.string() + "'; echo DONE-$((40+2))"});
      const auto start = Clock::now();
      if (!local.waitFor(kDone, 300s)) die("local cat did not end");
      round.terminalMBps = static_cast<double>(bigSize) / 1e6 / seconds(Clock::now() - start);
    }
    std::printf("round %d: echo p50 phone %.3f ms, phone behind a terminal %.3f ms, attach %.3f ms; throughput phone %.1f MB/s, attach %.1f MB/s, local terminal %.1f MB/s\n",
                r + 1, round.phoneEchoP50 * 1e3, round.phoneBehindTerminalEchoP50 * 1e3, round.attachEchoP50 * 1e3, round.phoneMBps, round.attachMBps, round.terminalMBps);
    std::fflush(stdout);
    rounds.push_back(round);
  }
  auto pick = [&](double Round::*field) {
    std::vector<double> v;
    for (const auto& r : rounds) v.push_back(r.*field);
    return median(v);
  };
  const double echoRatio = pick(&Round::attachEchoP50) / pick(&Round::phoneEchoP50);
  const double throughputRatio = pick(&Round::attachMBps) / pick(&Round::phoneMBps);
  const double addedRatio = pick(&Round::attachEchoP50) / pick(&Round::phoneBehindTerminalEchoP50);
  std::printf("keystroke echo p50: attach / phone = %.3f (target <= 1.10)\n", echoRatio);
  std::printf("keystroke echo p50: attach / phone behind a terminal = %.3f (what the attach client adds)\n",
              addedRatio);
  std::printf("output throughput: attach / phone = %.3f (target >= 0.90)\n", throughputRatio);
  return 0;
}
