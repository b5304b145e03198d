// The attach client's cost, against a phone-like client on the same relay
// path in the same run: both reach one real agent through the fake
// backend's client relay, each in a process of its own. Rounds are
// interleaved and medians reported.
//  - keystroke echo: one byte typed into a remote raw-mode `cat`, until it
//    is back (phone: in an output frame; attach: on the local terminal the
//    attach client writes to); the p50 ratio attach / phone;
//  - output throughput: `cat` of a large file in the remote shell, until
//    the line after it is seen (attach: shown on a local pseudo terminal);
//    the ratio attach / phone, with the CPU time per MB of the whole
//    machine and of the client alone.
// The attach always sits behind a terminal, the bare phone never does; on
// a machine whose cores the whole path shares, the terminal's own cost
// (the emulator's reads, the kernel's work on what passes, one more
// process woken per keystroke and per echo) comes out of the same CPU
// time. So the phone-like client is also measured in the attach's seat: a
// program in such a terminal, the simplest one on the same connection and
// terminal code (raw mode, each read of typed keys sent as one input frame,
// each output frame written to the terminal as it comes). Attach / phone in a terminal
// is what the attach client itself adds. For scale: what the terminal
// alone passes (the same file shown by a local `cat`). Echoes in a
// terminal are timed on the terminal's own thread, the bare phone's on the
// thread that reads its connection.
// Usage: bench_attach [--rounds N] [--megabytes N] [--trips N]

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/agent_process.hpp"
#include "common/environment.hpp"
#include "common/fake_backend.hpp"
#include "common/process.hpp"
#include "common/temp_dir.hpp"
#include "common/terminal.hpp"
#include "common/ws_client.hpp"
#include "platform/console.hpp"
#include "protocol/protocol.hpp"
#include "support/base64.hpp"
#include "support.hpp"

namespace tarnwick::bench {
namespace {

namespace asio = boost::asio;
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
// The terminals keep this much of their output, as the phone keeps a tail.
constexpr std::size_t kTail = 4096;
constexpr std::string_view kPhoneReady = "phone: ready";

class Phone {
 public:
  explicit Phone(std::uint16_t relayPort) {
    const auto deadline = Clock::now() + 20s;
    for (;;) {
      int status = 0;
      auto c = WsTestClient::connect(relayPort, ClientOptions().path("/client/ws/m-1"), &status);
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

  WsTestClient& client() { return *client_; }
  std::uint32_t session() const { return session_; }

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

// A client program in a local pseudo terminal, started again while the
// agent's relay link is not back yet (the relay carries one client at a
// time: the previous one's leaving drops the link, and the relay answers
// 502 or the machine shows as offline until it is back).
std::unique_ptr<Terminal> startInTerminal(const std::vector<std::string>& argv, std::string_view ready) {
  const auto deadline = Clock::now() + 20s;
  for (;;) {
    auto terminal = std::make_unique<Terminal>(argv);
    if (terminal->waitFor(ready, 20s)) return terminal;
    if (terminal->output().find("is offline") == std::string::npos || Clock::now() > deadline) {
      die(argv[1] + ": " + terminal->output());
    }
    std::this_thread::sleep_for(20ms);
  }
}

// Output shown: how fast, and the CPU time per MB of the whole machine
// (every party: cat, agent, relay, client, terminal, kernel) and of the
// client alone.
struct Shown {
  double mbps = 0, machineMsPerMB = 0, clientMsPerMB = 0;
};

// Runs `show` (which returns the bytes it showed); clientCpu gives the
// client's CPU seconds so far.
template <class Show, class ClientCpu>
Shown measureShown(Show show, ClientCpu clientCpu) {
  const double machineBefore = machineBusySeconds(), clientBefore = clientCpu();
  const auto start = Clock::now();
  const double megabytes = static_cast<double>(show()) / 1e6;
  const double took = seconds(Clock::now() - start);
  return {megabytes / took, (machineBusySeconds() - machineBefore) * 1e3 / megabytes,
          (clientCpu() - clientBefore) * 1e3 / megabytes};
}

std::string describe(const Shown& s) {
  char text[160];
  std::snprintf(text, sizeof text, "%.1f MB/s, machine %.1f ms/MB, client %.2f ms/MB", s.mbps, s.machineMsPerMB,
                s.clientMsPerMB);
  return text;
}

struct InTerminal {
  Shown shown;
  double echoP50 = 0;
};

// A client in a terminal: the file shown, then the echo of a remote raw
// cat, keystrokes typed and their echo seen on the terminal's thread.
InTerminal measureInTerminal(Terminal& t, const fs::path& big, int trips) {
  InTerminal result;
  t.discardOutput();
  t.keepTail(kTail);
  result.shown = measureShown([&] {
    t.type(catCommand(big));
    if (!t.waitFor(kDone, 300s)) die("in a terminal: the cat did not end");
    return static_cast<std::size_t>(fs::file_size(big));
  }, [&] { return cpuSeconds(static_cast<int>(t.pid())); });
  t.discardOutput();
  t.type(kRawCat);
  if (!t.waitFor(kCatReady, 10s)) die("in a terminal: raw cat did not start");
  std::vector<double> times;
  for (int i = 0; i < trips; ++i) {
    auto took = t.echo("x", "x", 10s);
    if (!took) die("in a terminal: no echo");
    times.push_back(seconds(*took));
  }
  result.echoP50 = median(times);
  return result;
}

struct Round {
  Shown phone, terminal;
  double phoneEchoP50 = 0;
  InTerminal phoneInTerminal, attach;
};

// The bare phone's part of a round (run as a process of its own, as a
// phone is a device of its own): prints its figures on one line.
int phoneRound(std::uint16_t relayPort, const fs::path& big, int trips) {
  Phone phone(relayPort);
  // The client runs on this thread: its CPU time is this thread's.
  const Shown shown = measureShown([&] {
    phone.type(catCommand(big));
    return phone.readUntil(kDone);
  }, threadCpuSeconds);
  phone.type(kRawCat);
  phone.readUntil(kCatReady);
  std::vector<double> times;
  for (int i = 0; i < trips; ++i) {
    const auto start = Clock::now();
    phone.type("x");
    phone.readUntil("x", 10s);
    times.push_back(seconds(Clock::now() - start));
  }
  std::printf("%.6f %.6f %.6f %.9f\n", shown.mbps, shown.machineMsPerMB, shown.clientMsPerMB, median(times));
  return 0;
}

// The phone-like client as a program in a terminal, in the attach's seat:
// raw mode; each read of typed keys goes out as one input frame, each
// output frame's bytes are written to the terminal as they come. It uses
// the attach's own raw mode, standard input reader and output write, so
// only the attach's session pump is left to compare. It runs until the
// terminal or the connection ends.
int phoneInTerminal(std::uint16_t relayPort) {
  Phone phone(relayPort);
  auto raw = platform::RawMode::enter();
  if (!raw) die("phone in a terminal: " + raw.error().message());
  WsTestClient& client = phone.client();
  asio::io_context& io = client.context();
  const auto typed = platform::openStdinReader(io.get_executor());
  std::printf("%s\r\n", std::string(kPhoneReady).c_str());
  std::fflush(stdout);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    std::vector<std::uint8_t> buffer(4096);
    for (;;) {
      const platform::InputRead got = co_await typed->read(buffer);
      if (got.Count > 0) {
        const Bytes frame = encodeInput(phone.session(), ByteView(buffer.data(), got.Count));
        if (!co_await client.socket().write(MessageKind::Binary, frame, 10s)) break;
      }
      if (got.End) break;
    }
    io.stop();
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (;;) {
      auto got = co_await client.socket().read();
      if (!got) break;
      if (got->Kind != MessageKind::Binary) continue;
      const DecodedOutput out = decodeOutput(asBytes(got->Data));
      if (!out.IsOutput || out.SessionID != phone.session()) continue;
      if (!platform::writeStdout(out.Data)) break;
    }
    io.stop();
  }, asio::detached);
  io.run();
  typed->close();
  return 0;
}

}  // namespace
}  // namespace tarnwick::bench

int main(int argc, char** argv) {
  using namespace tarnwick;
  using namespace tarnwick::bench;
  if (argc == 5 && std::strcmp(argv[1], "--phone") == 0) {
    return phoneRound(static_cast<std::uint16_t>(std::atoi(argv[2])), argv[3], std::atoi(argv[4]));
  }
  if (argc == 3 && std::strcmp(argv[1], "--phone-in-terminal") == 0) {
    return phoneInTerminal(static_cast<std::uint16_t>(std::atoi(argv[2])));
  }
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

  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string port = std::to_string(backend.port());
  std::vector<Round> rounds;
  for (int r = 0; r < settings.rounds; ++r) {
    Round round{};
    {
      ProcessOptions options;
      options.Timeout = 900s;
      const ProcessResult phone =
          runProcess({self, "--phone", port, big.string(), std::to_string(settings.trips)}, options);
      std::istringstream figures(phone.Stdout);
      figures >> round.phone.mbps >> round.phone.machineMsPerMB >> round.phone.clientMsPerMB >> round.phoneEchoP50;
      if (phone.ExitCode != 0 || !figures) die("phone: " + phone.Stdout + phone.Stderr);
    }
    {
      auto t = startInTerminal({self, "--phone-in-terminal", port}, kPhoneReady);
      round.phoneInTerminal = measureInTerminal(*t, big, settings.trips);
    }
    {
      auto t = startInTerminal({testing::tarnwickBinary(), "attach", "office"}, "[tarnwick] attached to");
      round.attach = measureInTerminal(*t, big, settings.trips);
      t->type("\r~.");
      t->waitForEnd(10s);
    }
    {
      // The terminal alone: the same file shown by a local cat, the most
      // any client showing it in this terminal could reach.
      Terminal local({"/bin/sh", "-c", "stty raw -echo; cat '" + big.string() + "'; echo DONE-$((40+2))"});
      local.keepTail(kTail);
      round.terminal = measureShown([&] {
        if (!local.waitFor(kDone, 300s)) die("local cat did not end");
        return bigSize;
      }, [] { return 0.0; });
    }
    std::printf("round %d: echo p50 phone %.3f ms, phone in a terminal %.3f ms, attach %.3f ms\n", r + 1,
                round.phoneEchoP50 * 1e3, round.phoneInTerminal.echoP50 * 1e3, round.attach.echoP50 * 1e3);
    std::printf("  shown: phone %s; phone in a terminal %s; attach %s; local terminal %.1f MB/s, machine %.1f ms/MB\n",
                describe(round.phone).c_str(), describe(round.phoneInTerminal.shown).c_str(),
                describe(round.attach.shown).c_str(), round.terminal.mbps, round.terminal.machineMsPerMB);
    std::fflush(stdout);
    rounds.push_back(round);
  }
  auto pick = [&](auto field) {
    std::vector<double> v;
    for (const auto& r : rounds) v.push_back(field(r));
    return median(v);
  };
  const double attachEcho = pick([](const Round& r) { return r.attach.echoP50; });
  auto attachShown = [&](double Shown::*figure) {
    return pick([&](const Round& r) { return r.attach.shown.*figure; });
  };
  auto phoneShown = [&](double Shown::*figure) { return pick([&](const Round& r) { return r.phone.*figure; }); };
  auto inTerminalShown = [&](double Shown::*figure) {
    return pick([&](const Round& r) { return r.phoneInTerminal.shown.*figure; });
  };
  std::printf("keystroke echo p50: attach / phone = %.3f (target <= 1.10)\n",
              attachEcho / pick([](const Round& r) { return r.phoneEchoP50; }));
  std::printf("output throughput: attach / phone = %.3f (target >= 0.90)\n",
              attachShown(&Shown::mbps) / phoneShown(&Shown::mbps));
  std::printf("machine CPU per MB shown: attach / phone = %.3f\n",
              attachShown(&Shown::machineMsPerMB) / phoneShown(&Shown::machineMsPerMB));
  std::printf("what the attach client adds, attach / phone in a terminal: echo p50 %.3f, throughput %.3f, "
              "machine CPU per MB %.3f, client CPU per MB %.3f\n",
              attachEcho / pick([](const Round& r) { return r.phoneInTerminal.echoP50; }),
              attachShown(&Shown::mbps) / inTerminalShown(&Shown::mbps),
              attachShown(&Shown::machineMsPerMB) / inTerminalShown(&Shown::machineMsPerMB),
              attachShown(&Shown::clientMsPerMB) / inTerminalShown(&Shown::clientMsPerMB));
  return 0;
}
