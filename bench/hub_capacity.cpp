// Idle agent links on one tarnwick-hub: what each costs the hub, and whether
// the machines' heartbeats keep being answered while the links are up. The
// real hub serves on loopback, on plain WebSocket and with its own TLS (a
// test authority's certificate), one after the other. Its account's
// machines are paired straight in its store, as an approved and collected
// device login pairs them; each holds up to the hub's limit of links per
// machine. The links are this program's own WebSocket connections speaking
// the agent's side of "/agent/ws": dialled with the machine's agent token,
// then idle, pinging every 25 s as the agent does, answering the hub's pings.
// Figures, for each transport:
//  - the hub's memory per idle link: its Rss, Pss and private memory
//    (/proc/PID/smaps_rollup) with the links up, less the same before them,
//    divided by the links; taken once the links are up and again after a
//    round of heartbeats;
//  - one round of heartbeats ("/machines/ID/heartbeat"), every machine once,
//    spread over the agents' beat interval with the links idle, against a
//    reference round on the same hub before any link (a share of the
//    machines at the same rate): latency p50, p99, the slowest, and whether
//    every beat was answered;
//  - the time to bring the links up, and the hub's CPU time over the round.
// Rounds (--rounds) run the transports interleaved, each on a fresh hub.
// Usage: bench_hub_capacity [--links N] [--beat-seconds N] [--rounds N] [--only plain|tls]
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/temp_dir.hpp"
#include "common/test_authority.hpp"
#include "hub/hub_support.hpp"
#include "hub/relay/links.hpp"
#include "hub/secrets.hpp"
#include "hub/store/store.hpp"
#include "net/http_client.hpp"
#include "platform/crypto.hpp"
#include "support.hpp"
#include "support/base64.hpp"
#include "support/runtime.hpp"

namespace tarnwick::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HubProcess;
using testing::PairedMachine;

// The aims: memory per idle link, plain and with TLS.
constexpr double kPlainAimKiB = 10;
constexpr double kTlsAimKiB = 16;
// A beat slower than this counts as falling behind: an agent allows 15 s
// for one, and beats once a minute.
constexpr double kBeatLimitMs = 1000;
// The agent's keep-alive: a ping every 25 s, answered within 10 s.
constexpr auto kPingInterval = 25s;
constexpr auto kPongLimit = 10s;
// Links dialled at once.
constexpr std::size_t kDialers = 32;
// The reference round of heartbeats lasts about this long.
constexpr auto kReferenceSpan = 10s;

struct Settings {
  std::size_t links = 10000;
  std::chrono::seconds beatInterval{60};
  int rounds = 1;
  std::string only;  // plain or tls
};

// ---- memory of a process

struct Footprint {
  double rss = 0, pss = 0, priv = 0;  // KiB
};

Footprint footprintOf(int pid) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  Footprint f;
  std::string key;
  double kib = 0;
  std::string unit;
  while (rollup >> key) {
    if (key.back() != ':' || !(rollup >> kib >> unit)) {
      rollup.clear();
      rollup.ignore(1 << 16, '\n');
      continue;
    }
    if (key == "Rss:") f.rss = kib;
    if (key == "Pss:") f.pss = kib;
    if (key == "Private_Clean:" || key == "Private_Dirty:") f.priv += kib;
  }
  if (f.rss == 0) die("no memory figures for process " + std::to_string(pid));
  return f;
}

// ---- the account's machines

// Pairs `count` machines of the account `user` straight in the hub's store
// (the hub must not be running): a device code is added, approved for the
// account and collected, as the device-login routes do it. Their ids and
// agent tokens.
std::vector<PairedMachine> pairInStore(const std::string& dataDir, const std::string& user, std::size_t count) {
  auto store = must(hub::openSQLiteStore((fs::path(dataDir) / "hub.db").string()), "the hub's store");
  auto account = must(store->findUser(user), "the account");
  if (!account) die("no account " + user);
  const hub::UnixSeconds now = std::time(nullptr);
  std::vector<PairedMachine> machines;
  for (std::size_t i = 0; i < count; ++i) {
    hub::DeviceCodeRecord code;
    code.DeviceCodeHash = hub::tokenHash(hub::newToken());
    code.MachineName = "bench-" + std::to_string(i);
    code.OS = "linux";
    code.Address = "127.0.0.1";
    code.ExpiresAt = now + 600;
    for (int attempt = 0;; ++attempt) {  // a user code may clash with a live one
      code.UserCode = hub::newUserCode();
      if (store->addDeviceCode(code)) break;
      if (attempt == 4) die("device codes keep clashing");
    }
    hub::MachineRecord machine;
    machine.ID = hub::newMachineID();
    machine.UserID = account->ID;
    machine.Name = code.MachineName;
    machine.OS = code.OS;
    machine.PairingSecret = base64Encode(must(platform::secureRandom(32), "random"));
    if (!must(store->approveDeviceCode(code.UserCode, now, machine), "approve")) die("approval refused");
    const std::string agentToken = hub::newToken();
    const hub::SessionRecord controller{hub::tokenHash(hub::newToken()), machine.UserID, machine.ID, now + 3600};
    if (!must(store->collectDeviceCode(code.DeviceCodeHash, hub::tokenHash(agentToken), controller), "collect")) {
      die("collected twice");
    }
    machines.push_back({machine.ID, agentToken, ""});
  }
  return machines;
}

// ---- idle agent links

struct Link {
  explicit Link(std::shared_ptr<WebSocketConnection> socket)
      : Socket(std::move(socket)), Ticker(ioContext()) {}
  std::shared_ptr<WebSocketConnection> Socket;
  asio::steady_timer Ticker;  // the next keep-alive ping
  bool Ended = false;
};

struct Links {
  std::vector<std::shared_ptr<Link>> Up;
  std::size_t Next = 0;       // the next link to dial
  std::size_t Dialling = 0;   // dialers still at work
  std::size_t Running = 0;    // link tasks (reads and keep-alives) not ended
  std::size_t Failed = 0;     // dials refused or failed
  std::size_t Lost = 0;       // links that ended before the benchmark ended them
  std::size_t Pings = 0, Unanswered = 0;
  std::string FirstError;
  bool Closing = false;

  void failed(std::size_t& counter, const std::string& why) {
    ++counter;
    if (FirstError.empty()) FirstError = why;
  }
};

// Reads until the link ends: the pending read answers the hub's pings and
// takes the pongs of this side's own.
asio::awaitable<void> readLink(std::shared_ptr<Link> link, Links& links) {
  for (;;) {
    auto message = co_await link->Socket->read();
    if (!message) {
      if (!links.Closing) links.failed(links.Lost, "link ended: " + message.error().message());
      break;
    }
  }
  link->Ended = true;
  link->Ticker.cancel();
  --links.Running;
}

// The agent's keep-alive: a ping every interval, from a random point of the
// first one on, so that the links' pings spread out.
asio::awaitable<void> keepLinkAlive(std::shared_ptr<Link> link, Links& links, std::chrono::milliseconds offset) {
  auto next = Clock::now() + offset;
  while (!links.Closing && !link->Ended) {
    link->Ticker.expires_at(next);
    auto [ec] = co_await link->Ticker.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec || links.Closing || link->Ended) break;
    ++links.Pings;
    auto answered = co_await link->Socket->ping(kPongLimit);
    if (!answered && !links.Closing && !link->Ended) {
      links.failed(links.Unanswered, "ping: " + answered.error().message());
    }
    next += kPingInterval;
  }
  --links.Running;
}

// Dials links until `total` are dialled, machine by machine, each machine
// holding `perMachine` of them.
asio::awaitable<void> dialLinks(net::HttpClient& client, std::string url, const std::vector<PairedMachine>& machines,
                                std::size_t perMachine, std::size_t total, Links& links) {
  std::mt19937 random(static_cast<unsigned>(links.Next + 1));
  std::uniform_int_distribution<int> offset(0, static_cast<int>(std::chrono::milliseconds(kPingInterval).count()));
  while (links.Next < total) {
    const PairedMachine& machine = machines[links.Next++ / perMachine];
    net::HeaderList headers = {{"Authorization", "Bearer " + machine.AgentToken}, {"X-Machine-ID", machine.ID}};
    auto dialled = co_await client.dialWebSocket(url, std::move(headers));
    if (!dialled.Connection) {
      links.failed(links.Failed, "dial: " + dialled.Connection.error().message());
      continue;
    }
    auto link = std::make_shared<Link>(*dialled.Connection);
    links.Up.push_back(link);
    links.Running += 2;
    asio::co_spawn(ioContext(), readLink(link, links), asio::detached);
    asio::co_spawn(ioContext(), keepLinkAlive(link, links, std::chrono::milliseconds(offset(random))), asio::detached);
  }
  --links.Dialling;
}

// Ends every link from this side and waits for their tasks.
asio::awaitable<void> dropLinks(Links& links) {
  links.Closing = true;
  for (auto& link : links.Up) {
    link->Ticker.cancel();
    link->Socket->drop();
  }
  asio::steady_timer wait(ioContext());
  const auto deadline = Clock::now() + 30s;
  while (links.Running > 0 && Clock::now() < deadline) {
    wait.expires_after(10ms);
    co_await wait.async_wait(asio::use_awaitable);
  }
  if (links.Running > 0) die("links did not end");
  links.Up.clear();
}

// ---- heartbeats

struct Beats {
  std::vector<double> Millis;  // of the beats answered 200
  std::size_t Sent = 0, Done = 0, Refused = 0;
  std::string FirstError;
};

asio::awaitable<void> beat(net::HttpClient& client, std::string url, std::string token, Beats& beats) {
  net::HttpRequest request;
  request.Method = "POST";
  request.URL = std::move(url);
  request.Headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}};
  request.Body = R"({"hostHint":"bench"})";
  const auto sent = Clock::now();
  auto reply = co_await client.send(std::move(request));
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
  if (reply && reply->Status == 200) {
    beats.Millis.push_back(ms);
  } else {
    ++beats.Refused;
    if (beats.FirstError.empty()) {
      beats.FirstError = reply ? "status " + std::to_string(reply->Status) : reply.error().message();
    }
  }
  ++beats.Done;
}

// One beat of each of the first `count` machines, evenly spread over span;
// waits for the last answer.
asio::awaitable<void> beatRound(net::HttpClient& client, const std::string& baseURL,
                                const std::vector<PairedMachine>& machines, std::size_t count,
                                std::chrono::milliseconds span, Beats& beats) {
  asio::steady_timer timer(ioContext());
  const auto start = Clock::now();
  for (std::size_t i = 0; i < count; ++i) {
    timer.expires_at(start + span * i / count);
    co_await timer.async_wait(asio::use_awaitable);
    const PairedMachine& m = machines[i];
    ++beats.Sent;
    asio::co_spawn(ioContext(), beat(client, baseURL + "/machines/" + m.ID + "/heartbeat", m.AgentToken, beats),
                   asio::detached);
  }
  while (beats.Done < beats.Sent) {
    timer.expires_after(5ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<void> pause(std::chrono::milliseconds span) {
  asio::steady_timer timer(ioContext(), span);
  co_await timer.async_wait(asio::use_awaitable);
}

// The hub logs every link: its log is read as it comes, so that it never
// waits on a full pipe.
asio::awaitable<void> drainLog(HubProcess& hub, const bool& stop) {
  while (!stop) {
    hub.process().waitForOutput(testing::Stream::Stderr, "\x01", 2ms);
    co_await pause(50ms);
  }
}

// ---- one transport on a fresh hub

struct Round {
  Footprint before, up, afterBeats;
  double perLinkUp = 0, perLinkAfterBeats = 0;  // private KiB per link
  double secondsToLink = 0;
  double hubCpuShare = 0;  // of one core, over the heartbeat round
  Beats reference, loaded;
};

double perLink(double before, double after, std::size_t links) { return (after - before) / static_cast<double>(links); }

Round runTransport(const Settings& settings, bool tls, const testing::IssuedCertificate& certificate) {
  const std::size_t perMachine = hub::kLinksPerMachine;
  const std::size_t machineCount = (settings.links + perMachine - 1) / perMachine;
  std::vector<std::string> serveArgs;
  if (tls) serveArgs = {"--tls-cert=" + certificate.CertificateFile, "--tls-key=" + certificate.KeyFile};
  // Every link comes from loopback: the caps on connections are raised to
  // hold them all.
  const std::string connections = std::to_string(settings.links + 1000);
  serveArgs.push_back("--max-connections=" + connections);
  serveArgs.push_back("--max-connections-per-address=" + connections);
  HubProcess hub(serveArgs);
  const std::string user = "bench", password = "bench password";
  hub.addUser(user, password);
  const std::vector<PairedMachine> machines = pairInStore(hub.dataDir(), user, machineCount);
  hub.start();
  if (hub.baseURL().empty()) die("the hub did not start");
  EndOnDie hubGuard(hub.process().pid());
  const int pid = hub.process().pid();
  // The certificate names localhost; the hub listens on 127.0.0.1.
  std::string baseURL = hub.baseURL();
  if (tls) baseURL.replace(baseURL.find("127.0.0.1"), 9, "localhost");
  const std::string linkURL = (tls ? "wss" : "ws") + baseURL.substr(baseURL.find("://")) + "/agent/ws";

  // The machine list once, as an account's page shows it: the store has
  // read its machines before the figures start.
  auto login = testing::hubRequest("POST", baseURL + "/api/login",
                                   R"({"username":")" + user + R"(","password":")" + password + R"("})");
  const std::string token = testing::jsonText(login.Body, "sessionToken");
  if (token.empty()) die("sign-in failed: " + login.Text);
  if (testing::hubRequest("GET", baseURL + "/machines", "", token).Status != 200) die("machine list refused");

  Round round;
  auto client = net::newHttpClient(15s);
  bool logDrained = false;
  asio::co_spawn(ioContext(), drainLog(hub, logDrained), asio::detached);

  runTask(
      ioContext(),
      [&]() -> asio::awaitable<void> {
        // A first link or two and a few beats, so that what any link or
        // beat sets up once is in place before the figures start.
        {
          Links warm;
          warm.Dialling = 1;
          co_await dialLinks(*client, linkURL, machines, perMachine, std::min<std::size_t>(2, settings.links), warm);
          if (warm.Failed > 0) die(warm.FirstError);
          co_await dropLinks(warm);
        }
        const double rate = static_cast<double>(machines.size()) / static_cast<double>(settings.beatInterval.count());
        const std::size_t referenceBeats =
            std::clamp<std::size_t>(static_cast<std::size_t>(rate * static_cast<double>(kReferenceSpan.count())), 1,
                                    machines.size());
        const auto referenceSpan =
            std::chrono::milliseconds(static_cast<long long>(static_cast<double>(referenceBeats) / rate * 1000));
        co_await beatRound(*client, baseURL, machines, referenceBeats, referenceSpan, round.reference);
        co_await pause(1s);
        round.before = footprintOf(pid);

        Links links;
        const auto started = Clock::now();
        links.Dialling = kDialers;
        for (std::size_t i = 0; i < kDialers; ++i) {
          asio::co_spawn(ioContext(), dialLinks(*client, linkURL, machines, perMachine, settings.links, links),
                         asio::detached);
        }
        while (links.Dialling > 0) co_await pause(10ms);
        round.secondsToLink = seconds(Clock::now() - started);
        if (links.Failed > 0) die(std::to_string(links.Failed) + " links failed; the first: " + links.FirstError);
        co_await pause(2s);
        if (links.Lost > 0) die(std::to_string(links.Lost) + " links lost; the first: " + links.FirstError);
        round.up = footprintOf(pid);

        const double cpuBefore = cpuSeconds(pid);
        const auto beatStart = Clock::now();
        co_await beatRound(*client, baseURL, machines, machines.size(), settings.beatInterval, round.loaded);
        round.hubCpuShare = (cpuSeconds(pid) - cpuBefore) / seconds(Clock::now() - beatStart);
        if (links.Lost > 0) die(std::to_string(links.Lost) + " links lost; the first: " + links.FirstError);
        if (links.Unanswered > 0) die(std::to_string(links.Unanswered) + " pings unanswered; " + links.FirstError);
        round.afterBeats = footprintOf(pid);
        co_await dropLinks(links);
      }(),
      std::chrono::seconds(600) + 2 * settings.beatInterval);
  logDrained = true;
  runTask(ioContext(), pause(100ms));  // the log reader's last turn
  hub.stop();

  round.perLinkUp = perLink(round.before.priv, round.up.priv, settings.links);
  round.perLinkAfterBeats = perLink(round.before.priv, round.afterBeats.priv, settings.links);
  return round;
}

// ---- report

std::string beatFigures(const std::vector<Round>& rounds, Beats Round::*which) {
  std::vector<double> p50, p99, worst;
  std::size_t refused = 0, sent = 0;
  for (const Round& r : rounds) {
    const Beats& b = r.*which;
    sent += b.Sent;
    refused += b.Refused;
    if (b.Millis.empty()) continue;
    p50.push_back(percentile(b.Millis, 0.5));
    p99.push_back(percentile(b.Millis, 0.99));
    worst.push_back(*std::max_element(b.Millis.begin(), b.Millis.end()));
  }
  if (p50.empty()) return "no beat answered";
  char text[400];
  std::snprintf(text, sizeof text, "p50 %s  p99 %s  slowest %s ms; %zu of %zu answered 200",
                show(spread(p50), "%.2f").c_str(), show(spread(p99), "%.2f").c_str(),
                show(spread(worst), "%.1f").c_str(), sent - refused, sent);
  return text;
}

void report(const Settings& settings, const char* name, const std::vector<Round>& rounds, double aim) {
  auto column = [&](auto pick) {
    std::vector<double> values;
    for (const Round& r : rounds) values.push_back(pick(r));
    return spread(values);
  };
  const Spread up = column([](const Round& r) { return r.perLinkUp; });
  const Spread after = column([](const Round& r) { return r.perLinkAfterBeats; });
  std::printf("%s, %zu idle links on %zu machines:\n", name, settings.links,
              (settings.links + hub::kLinksPerMachine - 1) / hub::kLinksPerMachine);
  std::printf("  links up in %s s\n", show(column([](const Round& r) { return r.secondsToLink; }), "%.1f").c_str());
  std::printf("  hub before the links: Rss %s  Pss %s  private %s KiB\n",
              show(column([](const Round& r) { return r.before.rss; }), "%.0f").c_str(),
              show(column([](const Round& r) { return r.before.pss; }), "%.0f").c_str(),
              show(column([](const Round& r) { return r.before.priv; }), "%.0f").c_str());
  std::printf("  per idle link (KiB): Rss %s  Pss %s  private %s  (aim < %.0f: %s)\n",
              show(column([&](const Round& r) { return perLink(r.before.rss, r.up.rss, settings.links); }), "%.2f").c_str(),
              show(column([&](const Round& r) { return perLink(r.before.pss, r.up.pss, settings.links); }), "%.2f").c_str(),
              show(up, "%.2f").c_str(), aim, up.mid < aim ? "met" : "missed");
  std::printf("    after the heartbeat round: private %s  (aim < %.0f: %s)\n", show(after, "%.2f").c_str(), aim,
              after.mid < aim ? "met" : "missed");
  std::printf("  heartbeats, reference (no links): %s\n", beatFigures(rounds, &Round::reference).c_str());
  std::printf("  heartbeats, every machine once in %llds with the links idle: %s\n",
              static_cast<long long>(settings.beatInterval.count()), beatFigures(rounds, &Round::loaded).c_str());
  std::vector<double> p50Ratio, p99Ratio;
  bool keptUp = true;
  for (const Round& r : rounds) {
    if (r.loaded.Refused > 0 || r.loaded.Millis.empty() || r.reference.Millis.empty()) {
      keptUp = false;
      continue;
    }
    p50Ratio.push_back(percentile(r.loaded.Millis, 0.5) / percentile(r.reference.Millis, 0.5));
    p99Ratio.push_back(percentile(r.loaded.Millis, 0.99) / percentile(r.reference.Millis, 0.99));
    keptUp = keptUp && *std::max_element(r.loaded.Millis.begin(), r.loaded.Millis.end()) < kBeatLimitMs;
  }
  if (!p50Ratio.empty()) {
    std::printf("    with links / reference: p50 %s  p99 %s\n", show(spread(p50Ratio), "%.2f").c_str(),
                show(spread(p99Ratio), "%.2f").c_str());
  }
  std::printf("    kept up (every beat answered 200, none slower than %.0f ms): %s\n", kBeatLimitMs,
              keptUp ? "yes" : "no");
  std::printf("  hub CPU over the round: %s of a core\n\n",
              show(column([](const Round& r) { return r.hubCpuShare * 100; }), "%.1f%%").c_str());
}

int run(const Settings& settings) {
  if (!settings.only.empty() && settings.only != "plain" && settings.only != "tls") {
    die("--only takes plain or tls, not " + settings.only);
  }
  // Links of this program and of the hub are descriptors: each side needs
  // one per link and some to spare. The hub raises its own limit to its
  // hard limit, which it inherits.
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < settings.links + 256) {
    die("the open-file limit (" + std::to_string(limit.rlim_cur) + ") is too low for " +
        std::to_string(settings.links) + " links; ask for fewer with --links");
  }

  testing::TestAuthority authority;
  const testing::IssuedCertificate certificate = authority.issue({"localhost"});
  // This program's clients trust the test authority (read when a client is
  // made, so before the first).
  ::setenv("SSL_CERT_FILE", authority.authorityFile().c_str(), 1);

  std::printf("hub capacity: %zu idle agent links (%zu per machine), %d round(s); median (lowest-highest round)\n\n",
              settings.links, hub::kLinksPerMachine, settings.rounds);
  std::vector<Round> plain, secure;
  for (int r = 0; r < settings.rounds; ++r) {
    if (settings.only.empty() || settings.only == "plain") plain.push_back(runTransport(settings, false, certificate));
    if (settings.only.empty() || settings.only == "tls") secure.push_back(runTransport(settings, true, certificate));
  }
  if (!plain.empty()) report(settings, "plain WebSocket", plain, kPlainAimKiB);
  if (!secure.empty()) report(settings, "TLS (the hub's own)", secure, kTlsAimKiB);
  return 0;
}

}  // namespace
}  // namespace tarnwick::bench

int main(int argc, char** argv) {
  using namespace tarnwick::bench;
  return benchMain(argc, argv, [](Flags& flags, Settings& s) {
    flags.text("--only", s.only);
    flags.number("--links", s.links);
    flags.number("--rounds", s.rounds);
    long beatSeconds = 0;
    if (flags.number("--beat-seconds", beatSeconds)) s.beatInterval = std::chrono::seconds(beatSeconds);
  }, run);
}
