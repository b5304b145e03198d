// The relay hop against a direct connection to the same backend-mode agent,
// in the same run: output throughput of a large `cat`, the keystroke echo
// round trip (p50, p99), and the agent's own CPU time per MB of output on
// both paths. The relay path goes through the fake backend on loopback, so
// its extra time is what that backend costs; the agent's CPU per MB should
// be the same on both paths. Rounds are interleaved (direct, relay, direct,
// relay...) and medians reported.
// Usage: bench_relay [--rounds N] [--megabytes N] [--trips N]
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/agent_process.hpp"
#include "common/fake_backend.hpp"
#include "common/ws_client.hpp"
#include "session_client.hpp"
#include "support.hpp"
#include "protocol/protocol.hpp"

namespace tarnwick::bench {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using testing::AgentProcess;
using testing::FakeBackend;
using testing::WsTestClient;

struct Settings {
  int rounds = 5;
  std::size_t megabytes = 100;
  int trips = 2000;
};

Bytes issuedSecret() {
  Bytes secret(32);
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(i);
  return secret;
}

// The two ways to the agent: its port, or the backend's client route (the
// backend answers 502 until the agent's relay is connected again).
struct Paths {
  const AgentProcess& agent;
  const FakeBackend& backend;

  std::unique_ptr<WsTestClient> connect(bool relay) const {
    auto deadline = Clock::now() + std::chrono::seconds(30);
    for (;;) {
      int status = 0;
      auto client = relay ? WsTestClient::connect(backend.port(), testing::ClientOptions().path("/client/ws/m-1"), &status)
                          : WsTestClient::connect(agent.port());
      if (client) {
        must((*client)->authenticate(issuedSecret()), "authenticate");
        return std::move(*client);
      }
      if (status != 502 || Clock::now() > deadline) die("connect: " + client.error().message());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
};

struct Throughput {
  double seconds = 0, cpu = 0;
  std::size_t bytes = 0;
};

Throughput throughput(const Paths& paths, bool relay, const std::string& script) {
  auto client = paths.connect(relay);
  Throughput result;
  double cpuBefore = cpuSeconds(paths.agent.pid());
  result.seconds = sessionThroughput(*client, script, result.bytes);
  result.cpu = cpuSeconds(paths.agent.pid()) - cpuBefore;
  (void)client->close();
  return result;
}

EchoResult echo(const Paths& paths, bool relay, const std::string& script, int count) {
  auto client = paths.connect(relay);
  EchoResult result = sessionEcho(*client, script, count);
  (void)client->close();
  return result;
}

int run(const Settings& settings) {
  testing::TempDir work;
  fs::path data = work / "payload.txt";
  writeLetters(data, settings.megabytes);
  const std::size_t fileBytes = settings.megabytes << 20;
  std::string catScript = (work / "cat.sh").string();
  writeExecutable(catScript, "#!/bin/sh\nexec cat '" + data.string() + "'\n");
  std::string echoScript = (work / "echo.sh").string();
  writeExecutable(echoScript, "#!/bin/sh\nstty raw -echo\nexec cat\n");

  FakeBackend backend;
  backend.reply("/machines/m-1/heartbeat", testing::FakeReply::json(200, ""));
  const std::string config = R"({"backendUrl":")" + backend.baseURL() +
                             R"(","machineId":"m-1","machineName":"bench","agentToken":"t",)"
                             R"("pairingSecret":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="})";
  // Every relay client ends its relay connection; the agent dials again
  // after 100 ms rather than seconds.
  AgentProcess agent(testing::AgentOptions()
                         .env("TARNWICK_SERVE_LIMITS", "retry=100ms")
                         .file("tarnwick/agent.json", config));
  Paths paths{agent, backend};

  std::printf("relay benchmark: %d interleaved rounds, medians\n\n", settings.rounds);
  std::vector<double> directTime, relayTime, directCpu, relayCpu;
  for (int r = 0; r < settings.rounds; ++r) {
    for (bool relay : {false, true}) {
      Throughput t = throughput(paths, relay, catScript);
      if (t.bytes != fileBytes) die((relay ? "relay" : "direct") + std::string(" delivered ") + std::to_string(t.bytes));
      (relay ? relayTime : directTime).push_back(t.seconds);
      (relay ? relayCpu : directCpu).push_back(t.cpu);
    }
  }
  double mb = static_cast<double>(fileBytes) / 1e6;
  double d = median(directTime), rl = median(relayTime);
  double dc = median(directCpu) / mb * 1000, rc = median(relayCpu) / mb * 1000;
  std::printf("throughput, cat of %zu MiB:\n", settings.megabytes);
  std::printf("  direct  %8.1f MB/s  (%.3f s)  agent CPU %6.2f ms/MB\n", mb / d, d, dc);
  std::printf("  relay   %8.1f MB/s  (%.3f s)  agent CPU %6.2f ms/MB\n", mb / rl, rl, rc);
  std::printf("  relay/direct: time %.2f, agent CPU per MB %.2f (aim 0.90 to 1.10)\n\n", rl / d, rc / dc);

  std::vector<double> d50, d99, r50, r99;
  for (int r = 0; r < settings.rounds; ++r) {
    auto a = echo(paths, false, echoScript, settings.trips);
    auto b = echo(paths, true, echoScript, settings.trips);
    d50.push_back(a.p50);
    d99.push_back(a.p99);
    r50.push_back(b.p50);
    r99.push_back(b.p99);
  }
  std::printf("echo round trip, %d one-byte trips per round:\n", settings.trips);
  std::printf("  p50  direct %8.1f us  relay %8.1f us  ratio %5.2f\n", median(d50), median(r50),
              median(r50) / median(d50));
  std::printf("  p99  direct %8.1f us  relay %8.1f us  ratio %5.2f\n", median(d99), median(r99),
              median(r99) / median(d99));
  return 0;
}

}  // namespace
}  // namespace tarnwick::bench

int main(int argc, char** argv) {
  using namespace tarnwick::bench;
  return benchMain(argc, argv, [](Flags& flags, Settings& s) {
    flags.number("--rounds", s.rounds);
    flags.number("--megabytes", s.megabytes);
    flags.number("--trips", s.trips);
  }, run);
}
