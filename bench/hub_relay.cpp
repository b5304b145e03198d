// The hop through tarnwick-hub against a direct connection to the same
// agent, in the same run. The real hub serves on loopback with one account;
// a machine is paired through its device-login routes, and the real agent
// (`tarnwick serve`) runs logged in to it and linked. A client reaches that
// agent either through the hub's "/client/ws/ID" route, signed in to the
// account, or straight at the agent's own port; both authenticate with the
// machine's pairing secret and then do the same work:
//  - output throughput of `cat` of a large file, with the CPU time per MB
//    of the agent and, on the hop, of the hub;
//  - the one-byte echo round trip of a raw-mode `cat` (p50, p99).
// Two more paths put a hop of another kind in the same place: the floor of
// any hop, a plain TCP proxy (bench_tcp_proxy) in front of the agent's port,
// which costs one more process woken and one more read and write each way
// and nothing else; and the peer a user would pick instead of the hub,
// Debian's nginx as a WebSocket reverse proxy in front of the agent's port
// (bench/nginx_proxy.hpp has its configuration). The hop's aims are taken
// against nginx.
// The hub runs as two nodes of a cluster on one PostgreSQL database (a
// throw-away server): the agent links to node A, and the hub path goes
// through node A. The fourth path goes through node B, which forwards the
// client to node A over its node-to-node WebSocket: the cluster's extra hop,
// with its own aims against node A.
// Rounds are interleaved (direct, proxy, nginx, node A, node B, direct...);
// each figure is the median of the rounds with their range, and each ratio
// the median of the rounds' ratios. The machine's load average is printed
// before and after: figures taken beside other work are not comparable.
// Needs /usr/sbin/nginx (scripts/setup.sh installs it).
// Usage: bench_hub_relay [--rounds N] [--megabytes N] [--trips N]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/agent_process.hpp"
#include "common/process.hpp"
#include "common/temp_dir.hpp"
#include "common/ws_client.hpp"
#include "hub/hub_support.hpp"
#include "nginx_proxy.hpp"
#include "session_client.hpp"
#include "support.hpp"
#include "support/base64.hpp"

namespace tarnwick::bench {
namespace {

namespace fs = std::filesystem;
using testing::AgentProcess;
using testing::HubProcess;
using testing::WsTestClient;

// The aims of the hop, against nginx in the same place: an echo (p50) no
// longer, a throughput no lower, and no more CPU time per MB.
constexpr double kEchoAim = 1.0;
constexpr double kThroughputAim = 1.0;
constexpr double kCpuAim = 1.0;
// The aims of the cross-node hop, against the same client through node A.
constexpr double kNodeEchoAim = 1.15;
constexpr double kNodeThroughputAim = 0.95;

struct Settings {
  int rounds = 7;
  std::size_t megabytes = 100;
  int trips = 2000;
};

enum class Path { Direct, Proxy, Nginx, Hub, NodeB };
constexpr Path kPaths[] = {Path::Direct, Path::Proxy, Path::Nginx, Path::Hub, Path::NodeB};
constexpr std::size_t kPathCount = std::size(kPaths);
const char* name(Path path) {
  switch (path) {
    case Path::Direct: return "direct";
    case Path::Proxy: return "proxy";
    case Path::Nginx: return "nginx";
    case Path::Hub: return "hub (node A)";
    case Path::NodeB: return "via node B";
  }
  return "";
}

// Two hub nodes with the account and one machine paired, the agent linked
// to node A, and the proxy and nginx in front of the agent's own port.
struct Setup {
  testing::TempDir work;
  testing::HubNodes nodes{2, "bench_hub_relay"};
  HubProcess& hub = nodes[0];
  std::unique_ptr<EndOnDie> hubGuard, nodeBGuard;
  std::string sessionToken;  // the account's, for the client route
  std::string machineID;
  Bytes secret;  // the machine's pairing secret
  std::uint16_t hubPort = 0, nodeBPort = 0;
  std::unique_ptr<AgentProcess> agent;
  std::unique_ptr<EndOnDie> agentGuard;
  std::unique_ptr<testing::ChildProcess> proxy;  // bench_tcp_proxy in front of the agent's port
  std::unique_ptr<EndOnDie> proxyGuard;
  std::uint16_t proxyPort = 0;
  std::unique_ptr<NginxProxy> nginx;

  Setup() {
    const std::string user = "bench", password = "bench password";
    nodes.addUser(user, password);
    nodes.startAll();
    if (hub.baseURL().empty() || nodes[1].baseURL().empty()) die("the hub nodes did not start:\n" + nodes.output());
    hubGuard = std::make_unique<EndOnDie>(hub.process().pid());
    nodeBGuard = std::make_unique<EndOnDie>(nodes[1].process().pid());
    hubPort = hub.port();
    nodeBPort = nodes[1].port();
    sessionToken = testing::signIn(hub, user, password);
    if (sessionToken.empty()) die("sign-in failed");
    const testing::PairedMachine machine = testing::pairThroughAPI(hub, sessionToken, "bench");
    if (machine.ID.empty() || machine.AgentToken.empty()) die("pairing failed");
    machineID = machine.ID;
    // The pairing secret as the account's controllers get it.
    auto list = testing::hubRequest("GET", hub.baseURL() + "/machines", "", sessionToken);
    std::string pairingSecret;
    if (list.Body.is_object() && list.Body.as_object().contains("machines")) {
      for (const auto& m : list.Body.as_object().at("machines").as_array()) {
        if (testing::jsonText(m, "id") == machineID) pairingSecret = testing::jsonText(m, "pairingSecret");
      }
    }
    auto decoded = base64Decode(pairingSecret);
    if (!decoded || decoded->size() != 32) die("no pairing secret: " + list.Text);
    secret = std::move(*decoded);

    // What `tarnwick login` saves. Every client through the hub ends its
    // agent link; the agent dials again after 100 ms rather than seconds.
    const std::string config = R"({"backendUrl":")" + hub.baseURL() + R"(","machineId":")" + machineID +
                               R"(","machineName":"bench","agentToken":")" + machine.AgentToken +
                               R"(","pairingSecret":")" + pairingSecret + R"("})";
    agent = std::make_unique<AgentProcess>(testing::AgentOptions()
                                               .env("TARNWICK_SERVE_LIMITS", "retry=100ms")
                                               .file("tarnwick/agent.json", config));
    agentGuard = std::make_unique<EndOnDie>(agent->pid());
    if (!agent->waitForLog("[relay] connected to", std::chrono::seconds(20))) die("agent: " + agent->log());
    if (nodes.nodeLinking(machineID) != 0u) die("the agent's link is not listed on node A:\n" + nodes.output());

    proxy = std::make_unique<testing::ChildProcess>(
        std::vector<std::string>{TARNWICK_TCP_PROXY, std::to_string(agent->port())});
    proxyGuard = std::make_unique<EndOnDie>(proxy->pid());
    if (!proxy->waitForOutput(testing::Stream::Stdout, "\n", std::chrono::seconds(10))) die("the TCP proxy did not start");
    proxyPort = static_cast<std::uint16_t>(std::stoul(proxy->stdoutText()));
    nginx = std::make_unique<NginxProxy>(work / "nginx", agent->port());
  }
  ~Setup() {
    if (proxy) proxy->terminate(std::chrono::milliseconds(1000));
  }

  // An authenticated client, through a hub node, the proxy or straight to
  // the agent. The hub answers 502 until the agent's next link is up.
  std::unique_ptr<WsTestClient> connect(Path path) {
    const bool viaHub = path == Path::Hub || path == Path::NodeB;
    // The nodes log every link the agent makes: their logs are read as they
    // go, so that neither waits on a full pipe (a wait under 2 ms reads
    // nothing).
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      nodes[i].process().waitForOutput(testing::Stream::Stderr, "\x01", std::chrono::milliseconds(2));
    }
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    for (;;) {
      int status = 0;
      auto client = viaHub ? WsTestClient::connect(path == Path::Hub ? hubPort : nodeBPort,
                                                   testing::ClientOptions()
                                                       .path("/client/ws/" + machineID)
                                                       .header("Authorization", "Bearer " + sessionToken),
                                                   &status)
                           : WsTestClient::connect(path == Path::Proxy   ? proxyPort
                                                   : path == Path::Nginx ? nginx->port()
                                                                         : agent->port());
      if (client) {
        must((*client)->authenticate(secret), "authenticate");
        return std::move(*client);
      }
      if (status != 502 || Clock::now() > deadline) die("connect: " + client.error().message());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
};

const char* verdict(bool met) { return met ? "met" : "missed"; }

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  double one = 0, five = 0, fifteen = 0;
  in >> one >> five >> fifteen;
  char text[64];
  std::snprintf(text, sizeof text, "%.2f %.2f %.2f", one, five, fifteen);
  return text;
}

int run(const Settings& settings) {
  testing::TempDir work;
  fs::path data = work / "payload.txt";
  writeLetters(data, settings.megabytes);
  const std::size_t fileBytes = settings.megabytes << 20;
  const std::string catScript = (work / "cat.sh").string();
  writeExecutable(catScript, "#!/bin/sh\nexec cat '" + data.string() + "'\n");
  const std::string echoScript = (work / "echo.sh").string();
  writeExecutable(echoScript, "#!/bin/sh\nstty raw -echo\nexec cat\n");

  Setup setup;
  const int hubPid = setup.hub.process().pid();
  const int nodeBPid = setup.nodes[1].process().pid();
  const int agentPid = setup.agent->pid();
  const int nginxPid = setup.nginx->worker();
  std::printf("hub relay hop: %d interleaved rounds; median (lowest-highest round)\n", settings.rounds);
  std::printf("the hub: two nodes on one PostgreSQL database, the agent linked to node A\n");
  std::printf("load average before: %s\n\n", loadAverage().c_str());

  auto at = [](Path path) { return static_cast<std::size_t>(path); };
  const double mb = static_cast<double>(fileBytes) / 1e6;
  // CPU time per MB of the hop itself: the proxy's, nginx's worker's, node
  // A's, and node B's (forwarding to node A, which is counted apart).
  std::vector<double> rate[kPathCount], agentCpu[kPathCount], hopCpu[kPathCount], nodeAForwarded;
  for (int r = 0; r < settings.rounds; ++r) {
    for (Path path : kPaths) {
      auto client = setup.connect(path);
      const int hop = path == Path::Proxy   ? setup.proxy->pid()
                      : path == Path::Nginx ? nginxPid
                      : path == Path::Hub   ? hubPid
                      : path == Path::NodeB ? nodeBPid
                                            : 0;
      const double agentBefore = cpuSeconds(agentPid), hopBefore = hop ? cpuSeconds(hop) : 0,
                   nodeABefore = cpuSeconds(hubPid);
      std::size_t bytes = 0;
      const double elapsed = sessionThroughput(*client, catScript, bytes);
      agentCpu[at(path)].push_back((cpuSeconds(agentPid) - agentBefore) / mb * 1e3);
      if (hop) hopCpu[at(path)].push_back((cpuSeconds(hop) - hopBefore) / mb * 1e3);
      if (path == Path::NodeB) nodeAForwarded.push_back((cpuSeconds(hubPid) - nodeABefore) / mb * 1e3);
      (void)client->close();
      if (bytes != fileBytes) die(std::string(name(path)) + ": " + std::to_string(bytes) + " bytes");
      rate[at(path)].push_back(mb / elapsed);
    }
  }
  const auto& directRate = rate[at(Path::Direct)];
  const auto& proxyRate = rate[at(Path::Proxy)];
  const auto& nginxRate = rate[at(Path::Nginx)];
  const auto& hubRate = rate[at(Path::Hub)];
  const auto& nodeBRate = rate[at(Path::NodeB)];
  const Spread rateRatio = spread(ratios(hubRate, nginxRate));
  const Spread nodeRateRatio = spread(ratios(nodeBRate, hubRate));
  const Spread cpuRatio = spread(ratios(hopCpu[at(Path::Hub)], hopCpu[at(Path::Nginx)]));
  std::printf("throughput, cat of %zu MiB (MB/s):\n", settings.megabytes);
  for (Path path : kPaths) std::printf("  %-13s %s\n", name(path), show(spread(rate[at(path)]), "%.1f").c_str());
  std::printf("  hub / nginx  %s  (aim >= %.2f: %s)\n", show(rateRatio, "%.2f").c_str(), kThroughputAim,
              verdict(rateRatio.mid >= kThroughputAim));
  std::printf("  node B / node A  %s  (aim >= %.2f: %s)\n", show(nodeRateRatio, "%.2f").c_str(), kNodeThroughputAim,
              verdict(nodeRateRatio.mid >= kNodeThroughputAim));
  std::printf("  nginx / direct %s   proxy / direct %s   hub / direct %s\n",
              show(spread(ratios(nginxRate, directRate)), "%.2f").c_str(),
              show(spread(ratios(proxyRate, directRate)), "%.2f").c_str(),
              show(spread(ratios(hubRate, directRate)), "%.2f").c_str());
  std::printf("CPU time per MB of output (ms):\n");
  std::printf("  agent, direct       %s\n", show(spread(agentCpu[at(Path::Direct)]), "%.2f").c_str());
  std::printf("  agent, via node A   %s\n", show(spread(agentCpu[at(Path::Hub)]), "%.2f").c_str());
  std::printf("  proxy               %s\n", show(spread(hopCpu[at(Path::Proxy)]), "%.2f").c_str());
  std::printf("  nginx (its worker)  %s\n", show(spread(hopCpu[at(Path::Nginx)]), "%.2f").c_str());
  std::printf("  node A, its client  %s\n", show(spread(hopCpu[at(Path::Hub)]), "%.2f").c_str());
  std::printf("  node B, forwarding  %s\n", show(spread(hopCpu[at(Path::NodeB)]), "%.2f").c_str());
  std::printf("  node A, forwarded   %s\n", show(spread(nodeAForwarded), "%.2f").c_str());
  std::printf("  hub / nginx  %s  (aim <= %.2f: %s)   node B / node A  %s\n\n", show(cpuRatio, "%.2f").c_str(), kCpuAim,
              verdict(cpuRatio.mid <= kCpuAim),
              show(spread(ratios(hopCpu[at(Path::NodeB)], hopCpu[at(Path::Hub)])), "%.2f").c_str());

  std::vector<double> e50[kPathCount], e99[kPathCount];
  for (int r = 0; r < settings.rounds; ++r) {
    for (Path path : kPaths) {
      auto client = setup.connect(path);
      EchoResult echo = sessionEcho(*client, echoScript, settings.trips);
      (void)client->close();
      e50[at(path)].push_back(echo.p50);
      e99[at(path)].push_back(echo.p99);
    }
  }
  auto of = [&](std::vector<double>* e, Path path) -> const std::vector<double>& { return e[at(path)]; };
  const Spread p50Ratio = spread(ratios(of(e50, Path::Hub), of(e50, Path::Nginx)));
  const Spread nodeP50Ratio = spread(ratios(of(e50, Path::NodeB), of(e50, Path::Hub)));
  std::printf("echo round trip, %d one-byte trips per round (us):\n", settings.trips);
  for (auto* e : {e50, e99}) {
    std::printf("  %s ", e == e50 ? "p50" : "p99");
    for (Path path : kPaths) std::printf(" %s %s", name(path), show(spread(of(e, path)), "%.1f").c_str());
    std::printf("\n");
    std::printf("       nginx / direct %s   proxy / direct %s   hub / direct %s\n",
                show(spread(ratios(of(e, Path::Nginx), of(e, Path::Direct))), "%.2f").c_str(),
                show(spread(ratios(of(e, Path::Proxy), of(e, Path::Direct))), "%.2f").c_str(),
                show(spread(ratios(of(e, Path::Hub), of(e, Path::Direct))), "%.2f").c_str());
  }
  std::printf("  p50  hub / nginx %s  (aim <= %.2f: %s)   node B / node A %s  (aim <= %.2f: %s)\n",
              show(p50Ratio, "%.2f").c_str(), kEchoAim, verdict(p50Ratio.mid <= kEchoAim),
              show(nodeP50Ratio, "%.2f").c_str(), kNodeEchoAim, verdict(nodeP50Ratio.mid <= kNodeEchoAim));
  std::printf("  p99  hub / nginx %s   node B / node A %s\n",
              show(spread(ratios(of(e99, Path::Hub), of(e99, Path::Nginx))), "%.2f").c_str(),
              show(spread(ratios(of(e99, Path::NodeB), of(e99, Path::Hub))), "%.2f").c_str());
  std::printf("load average after: %s\n", loadAverage().c_str());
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
