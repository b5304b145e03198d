// What the hub's store sustains: heartbeats and device-code logins per
// second on one tarnwick-hub node backed by PostgreSQL (a throw-away server
// on loopback), against the same load on a hub backed by SQLite (the
// default store) in the same run.
// Each hub's account has `--agents` machines, paired straight in its store
// before the hub starts, as an approved and collected device login pairs
// them, so their agent tokens are known.
//  - heartbeats: `--clients` concurrent keep-alive HTTP connections each
//    POST "/machines/ID/heartbeat" with a machine's agent token, one after
//    another, the machines taken in turn, for `--seconds`; beats answered
//    per second, their latency (p50, p99);
//  - device-code logins: `--login-clients` concurrent clients each run
//    whole logins, `--logins` in all: POST "/devices/init", POST
//    "/api/devices/approve" with the account's bearer token, POST
//    "/devices/poll" until "ok"; logins per second and their latency. The
//    hub lets one address ask for 20 device codes before it slows it down,
//    so every client connects from a loopback address of its own
//    (127.1.x.y: the whole of 127/8 is this machine's) and takes a fresh one
//    after 20 logins: the figure is the hub's, not its throttle's.
// With each figure, the CPU time per operation of the hub, of the
// PostgreSQL server (its processes together) and of this program (the
// clients), and how many of the machine's cores were busy: what bounds it.
// Rounds are interleaved (SQLite, PostgreSQL, SQLite...) on the same two
// hubs; each figure is the median of the rounds with their range, each
// ratio the median of the rounds' PostgreSQL / SQLite ratios.
// Usage: bench_hub_store [--rounds N] [--agents N] [--clients N] [--seconds N]
//                        [--logins N] [--login-clients N]
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/postgres_server.hpp"
#include "hub/hub_support.hpp"
#include "hub/secrets.hpp"
#include "hub/store/store.hpp"
#include "platform/crypto.hpp"
#include "support.hpp"
#include "support/base64.hpp"

namespace tarnwick::bench {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using testing::HubProcess;
using testing::PairedMachine;

// The device codes one address may ask for before the hub slows it down.
constexpr int kInitsPerAddress = 20;
// A poll that still finds the code pending is tried again after this long,
// this many times at most.
constexpr auto kPollRetry = std::chrono::milliseconds(100);
constexpr int kPollTries = 100;
// A run of a load that takes longer has stalled.
constexpr auto kRunLimit = std::chrono::seconds(120);

struct Settings {
  int rounds = 3;
  std::size_t agents = 10000;
  int clients = 32;
  int seconds = 5;
  int logins = 1000;
  int loginClients = 8;
};

// ---- the PostgreSQL server's CPU time

// Seconds of CPU time the PostgreSQL server listening on port has used so
// far: its main process and every process it started that still runs (the
// hub's connections are kept open, so theirs stay counted).
double postgresCpuSeconds(std::uint16_t port) {
  auto readAll = [](const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  const std::string portArgument = std::string("port=") + std::to_string(port) + '\0';
  int server = 0;
  std::vector<std::pair<int, int>> parents;  // pid, parent pid
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::stoi(name);
    const std::string stat = readAll(entry.path() / "stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int parent = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) != 2) continue;
    parents.emplace_back(pid, parent);
    if (server == 0 && readAll(entry.path() / "cmdline").find(portArgument) != std::string::npos &&
        stat.find("(postgres)") != std::string::npos) {
      server = pid;
    }
  }
  if (server == 0) die("the PostgreSQL server's process was not found");
  double total = cpuSeconds(server);
  for (const auto& [pid, parent] : parents) {
    if (parent == server) total += cpuSeconds(pid);
  }
  return total;
}

// ---- the hubs

enum class Backend { SQLite, Postgres };
constexpr Backend kBackends[] = {Backend::SQLite, Backend::Postgres};
const char* name(Backend b) { return b == Backend::SQLite ? "SQLite" : "PostgreSQL"; }

// Pairs `count` machines of the account `user` straight in a store (the hub
// must not be running): a device code is added, approved for the account
// and collected, as the device-login routes do it. Their ids and agent
// tokens.
std::vector<PairedMachine> pairInStore(hub::Store& store, const std::string& user, std::size_t count) {
  auto account = must(store.findUser(user), "the account");
  if (!account) die("no account " + user);
  const hub::UnixSeconds now = std::time(nullptr);
  std::vector<PairedMachine> machines;
  machines.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    hub::DeviceCodeRecord code;
    code.DeviceCodeHash = hub::tokenHash(hub::newToken());
    code.MachineName = "bench-" + std::to_string(i);
    code.OS = "linux";
    code.Address = "127.0.0.1";
    code.ExpiresAt = now + 600;
    for (int attempt = 0;; ++attempt) {  // a user code may clash with a live one
      code.UserCode = hub::newUserCode();
      if (store.addDeviceCode(code)) break;
      if (attempt == 4) die("device codes keep clashing");
    }
    hub::MachineRecord machine;
    machine.ID = hub::newMachineID();
    machine.UserID = account->ID;
    machine.Name = code.MachineName;
    machine.OS = code.OS;
    machine.PairingSecret = base64Encode(must(platform::secureRandom(32), "random"));
    if (!must(store.approveDeviceCode(code.UserCode, now, machine), "approve")) die("approval refused");
    const std::string agentToken = hub::newToken();
    const hub::SessionRecord controller{hub::tokenHash(hub::newToken()), machine.UserID, machine.ID, now + 3600};
    if (!must(store.collectDeviceCode(code.DeviceCodeHash, hub::tokenHash(agentToken), controller), "collect")) {
      die("collected twice");
    }
    machines.push_back({machine.ID, agentToken, ""});
  }
  return machines;
}

// A hub on one store with the account, its machines and a signed-in
// session.
struct Hub {
  std::unique_ptr<HubProcess> process;
  std::unique_ptr<EndOnDie> guard;
  std::vector<PairedMachine> machines;
  std::string sessionToken;

  Hub(Backend backend, const Settings& settings) {
    const std::string user = "bench", password = "bench password";
    std::string url;
    if (backend == Backend::Postgres) url = testing::sharedPostgresServer().createDatabase("bench_hub_store");
    process = std::make_unique<HubProcess>(url.empty() ? std::vector<std::string>{}
                                                       : std::vector<std::string>{"--database=" + url});
    auto added = url.empty() ? process->run({"user", "add", user}, password + "\n")
                             : process->run({"user", "add", "--database=" + url, user}, password + "\n");
    if (added.ExitCode != 0) die("user add: " + added.Stderr);
    {
      auto store = url.empty() ? must(hub::openSQLiteStore((fs::path(process->dataDir()) / "hub.db").string()), "SQLite")
                               : must(hub::openPostgresStore(url), "PostgreSQL");
      const auto start = Clock::now();
      machines = pairInStore(*store, user, settings.agents);
      std::printf("%s: %zu machines paired in the store in %.1f s\n", name(backend), machines.size(),
                  seconds(Clock::now() - start));
    }
    process->start();
    if (process->baseURL().empty()) die(std::string("the hub on ") + name(backend) + " did not start");
    guard = std::make_unique<EndOnDie>(process->process().pid());
    sessionToken = testing::signIn(*process, user, password);
    if (sessionToken.empty()) die("sign-in failed");
  }
  int pid() { return process->process().pid(); }
  // Reads what the hub wrote off its pipes (a machine paired is a line of
  // its log), waiting at most 2 ms: a shorter wait reads nothing.
  void drainLog() { process->process().waitForOutput(testing::Stream::Stderr, "\x01", std::chrono::milliseconds(2)); }
};

// ---- the clients

struct Load {
  tcp::endpoint hub;
  const std::vector<PairedMachine>* machines = nullptr;
  std::string sessionToken;
  Clock::time_point until;  // heartbeats: when to stop
  int total = 0;            // logins: how many in all
  std::size_t next = 0;     // the next machine (heartbeats) or login
  std::uint32_t nextAddress = 0;
  std::vector<double> millis;  // per operation answered in full
  std::string failure;         // the first, when any
};

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// A keep-alive connection to the hub from a loopback address.
struct Connection {
  explicit Connection(asio::any_io_executor executor) : socket(executor) {}
  tcp::socket socket;
  boost::beast::flat_buffer buffer;

  asio::awaitable<bool> open(const tcp::endpoint& hub, const asio::ip::address_v4& from) {
    boost::system::error_code ec;
    if (socket.is_open()) socket.close(ec);
    socket.open(tcp::v4(), ec);
    if (!ec) socket.bind(tcp::endpoint(from, 0), ec);
    if (ec) co_return false;
    buffer.clear();
    auto [connected] = co_await socket.async_connect(hub, asio::as_tuple(asio::use_awaitable));
    if (connected) co_return false;
    socket.set_option(tcp::no_delay(true), ec);
    co_return true;
  }

  // One request and its answer; false when the connection failed.
  asio::awaitable<bool> exchange(Request& request, Response& response) {
    auto [wrote, n] = co_await http::async_write(socket, request, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (wrote) co_return false;
    response = {};
    auto [read, m] = co_await http::async_read(socket, buffer, response, asio::as_tuple(asio::use_awaitable));
    (void)m;
    co_return !read;
  }
};

Request post(const std::string& target, std::string body, const std::string& bearer = "") {
  Request request{http::verb::post, target, 11};
  request.set(http::field::host, "127.0.0.1");
  request.set(http::field::content_type, "application/json");
  if (!bearer.empty()) request.set(http::field::authorization, "Bearer " + bearer);
  request.keep_alive(true);
  request.body() = std::move(body);
  request.prepare_payload();
  return request;
}

void fail(Load& load, const std::string& why) {
  if (load.failure.empty()) load.failure = why;
}

asio::awaitable<void> beatClient(Load& load) {
  auto executor = co_await asio::this_coro::executor;
  Connection connection(executor);
  const bool connected = co_await connection.open(load.hub, asio::ip::make_address_v4("127.0.0.1"));
  if (!connected) co_return fail(load, "connect failed");
  Response response;
  while (Clock::now() < load.until && load.failure.empty()) {
    const PairedMachine& machine = (*load.machines)[load.next++ % load.machines->size()];
    Request request = post("/machines/" + machine.ID + "/heartbeat", R"({"hostHint":"bench"})", machine.AgentToken);
    const auto sent = Clock::now();
    const bool answered = co_await connection.exchange(request, response);
    if (!answered) co_return fail(load, "a heartbeat's connection failed");
    if (response.result_int() != 200) {
      co_return fail(load, "heartbeat: status " + std::to_string(response.result_int()) + " " + response.body());
    }
    load.millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
  }
}

// A loopback address not used before in this run: 127.1.0.1, 127.1.0.2...
asio::ip::address_v4 freshAddress(Load& load) {
  for (;;) {
    const std::uint32_t n = load.nextAddress++;
    const std::uint32_t address = (127u << 24) | (1u << 16) | (n & 0xffffu);
    if ((address & 0xff) != 0 && (address & 0xff) != 0xff) return asio::ip::address_v4(address);
  }
}

std::string field(const std::string& json, const char* key) {
  boost::system::error_code ec;
  return testing::jsonText(boost::json::parse(json, ec), key);
}

asio::awaitable<void> loginClient(Load& load) {
  auto executor = co_await asio::this_coro::executor;
  Connection connection(executor);
  int fromAddress = kInitsPerAddress;  // device codes asked for from the current address
  Response response;
  while (static_cast<int>(load.next) < load.total && load.failure.empty()) {
    ++load.next;
    if (fromAddress == kInitsPerAddress) {
      const bool connected = co_await connection.open(load.hub, freshAddress(load));
      if (!connected) co_return fail(load, "connect failed");
      fromAddress = 0;
    }
    ++fromAddress;
    const auto start = Clock::now();
    Request init = post("/devices/init", R"({"machineName":"bench","os":"linux"})");
    const bool initAnswered = co_await connection.exchange(init, response);
    if (!initAnswered) co_return fail(load, "init: connection failed");
    if (response.result_int() != 200) {
      co_return fail(load, "init: status " + std::to_string(response.result_int()) + " " + response.body());
    }
    const std::string userCode = field(response.body(), "userCode");
    const std::string deviceCode = field(response.body(), "deviceCode");
    Request approve = post("/api/devices/approve", R"({"userCode":")" + userCode + R"(","name":"bench"})",
                           load.sessionToken);
    const bool approveAnswered = co_await connection.exchange(approve, response);
    if (!approveAnswered) co_return fail(load, "approve: connection failed");
    if (response.result_int() != 200) {
      co_return fail(load, "approve: status " + std::to_string(response.result_int()) + " " + response.body());
    }
    std::string status;
    for (int tries = 0; status != "ok"; ++tries) {
      if (tries == kPollTries) co_return fail(load, "poll: still \"" + status + "\"");
      if (tries > 0) {
        asio::steady_timer pause(executor, kPollRetry);
        co_await pause.async_wait(asio::use_awaitable);
      }
      Request poll = post("/devices/poll", R"({"deviceCode":")" + deviceCode + R"("})");
      const bool pollAnswered = co_await connection.exchange(poll, response);
      if (!pollAnswered) co_return fail(load, "poll: connection failed");
      status = field(response.body(), "status");
      if (response.result_int() != 200 || (status != "ok" && status != "pending")) {
        co_return fail(load, "poll: status " + std::to_string(response.result_int()) + " " + response.body());
      }
    }
    load.millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
}

// ---- measuring

// Figures of one run of a load.
struct Run {
  double perSecond = 0, p50 = 0, p99 = 0;
  double hubMs = 0, postgresMs = 0, clientMs = 0;  // CPU time per operation
  double busyCores = 0;                            // of the machine, over the run
};

// Every hub of the run, whose logs are read while any of them is measured.
std::vector<Hub*>& allHubs() {
  static std::vector<Hub*> hubs;
  return hubs;
}

template <class Client>
Run measure(Hub& hub, Load& load, int clients, Client client, std::uint16_t postgresPort) {
  asio::io_context io;
  const double hubBefore = cpuSeconds(hub.pid()), selfBefore = cpuSeconds(::getpid()),
               postgresBefore = postgresCpuSeconds(postgresPort), busyBefore = machineBusySeconds();
  const auto start = Clock::now();
  int running = clients;
  Clock::time_point end;  // when the last client finished
  for (int i = 0; i < clients; ++i) {
    asio::co_spawn(io, client(load), [&](std::exception_ptr error) {
      if (--running == 0) end = Clock::now();
      if (error) fail(load, "a client failed");
    });
  }
  // The hubs' logs are read as they go (a machine paired is a line), so
  // that no hub waits on a full pipe.
  auto drain = [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(io);
    while (running > 0) {
      for (Hub* h : allHubs()) h->drainLog();
      timer.expires_after(std::chrono::milliseconds(250));
      co_await timer.async_wait(asio::use_awaitable);
    }
  };
  asio::co_spawn(io, drain(), asio::detached);
  io.run_for(kRunLimit);
  if (running > 0) die("the clients did not finish in time; the hub's log:\n" + hub.process->output());
  const double elapsed = seconds(end - start);
  for (Hub* h : allHubs()) h->drainLog();
  if (!load.failure.empty()) die(load.failure + "; the hub's log:\n" + hub.process->output());
  if (load.millis.empty()) die("nothing was answered");
  const double n = static_cast<double>(load.millis.size());
  std::fprintf(stderr, "  %zu answered in %.1f s\n", load.millis.size(), elapsed);
  Run run;
  run.perSecond = n / elapsed;
  run.p50 = percentile(load.millis, 0.50);
  run.p99 = percentile(load.millis, 0.99);
  run.hubMs = (cpuSeconds(hub.pid()) - hubBefore) / n * 1e3;
  run.postgresMs = (postgresCpuSeconds(postgresPort) - postgresBefore) / n * 1e3;
  run.clientMs = (cpuSeconds(::getpid()) - selfBefore) / n * 1e3;
  run.busyCores = (machineBusySeconds() - busyBefore) / elapsed;
  return run;
}

Load loadFor(Hub& hub) {
  Load load;
  load.hub = tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), hub.process->port());
  load.machines = &hub.machines;
  load.sessionToken = hub.sessionToken;
  return load;
}

Run heartbeats(Hub& hub, const Settings& settings, std::chrono::seconds span, std::uint16_t postgresPort) {
  Load load = loadFor(hub);
  load.until = Clock::now() + span;
  return measure(hub, load, settings.clients, beatClient, postgresPort);
}

Run logins(Hub& hub, const Settings& settings, std::uint32_t& addresses, std::uint16_t postgresPort) {
  Load load = loadFor(hub);
  load.total = settings.logins;
  load.nextAddress = addresses;
  Run run = measure(hub, load, settings.loginClients, loginClient, postgresPort);
  addresses = load.nextAddress;
  return run;
}

// Every round's figures of one backend.
struct Figures {
  std::vector<double> perSecond, p50, p99, hubMs, postgresMs, clientMs, busyCores;
  void add(const Run& r) {
    perSecond.push_back(r.perSecond);
    p50.push_back(r.p50);
    p99.push_back(r.p99);
    hubMs.push_back(r.hubMs);
    postgresMs.push_back(r.postgresMs);
    clientMs.push_back(r.clientMs);
    busyCores.push_back(r.busyCores);
  }
};

void print(const char* what, const char* unit, const std::array<Figures, 2>& figures) {
  std::printf("%s:\n", what);
  for (Backend b : kBackends) {
    const Figures& f = figures[static_cast<std::size_t>(b)];
    std::printf("  %-10s %s %s/s   latency p50 %s ms  p99 %s ms\n", name(b), show(spread(f.perSecond), "%.0f").c_str(),
                unit, show(spread(f.p50), "%.2f").c_str(), show(spread(f.p99), "%.2f").c_str());
    std::printf("             CPU per %s (ms): hub %s  PostgreSQL %s  clients %s;  busy cores %s of %ld\n", unit,
                show(spread(f.hubMs), "%.3f").c_str(), show(spread(f.postgresMs), "%.3f").c_str(),
                show(spread(f.clientMs), "%.3f").c_str(), show(spread(f.busyCores), "%.2f").c_str(),
                ::sysconf(_SC_NPROCESSORS_ONLN));
  }
  const Figures& sqlite = figures[0];
  const Figures& postgres = figures[1];
  std::printf("  PostgreSQL / SQLite: rate %s  p50 %s  hub CPU %s\n\n",
              show(spread(ratios(postgres.perSecond, sqlite.perSecond)), "%.2f").c_str(),
              show(spread(ratios(postgres.p50, sqlite.p50)), "%.2f").c_str(),
              show(spread(ratios(postgres.hubMs, sqlite.hubMs)), "%.2f").c_str());
}

int run(const Settings& settings) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::uint16_t postgresPort = testing::sharedPostgresServer().port();
  std::array<std::unique_ptr<Hub>, 2> hubs;
  for (Backend b : kBackends) {
    hubs[static_cast<std::size_t>(b)] = std::make_unique<Hub>(b, settings);
    allHubs().push_back(hubs[static_cast<std::size_t>(b)].get());
  }
  std::printf("\nhub store load: %d interleaved rounds; median (lowest-highest round)\n", settings.rounds);
  std::printf("heartbeats: %d keep-alive clients for %d s over %zu machines; logins: %d by %d clients\n\n",
              settings.clients, settings.seconds, settings.agents, settings.logins, settings.loginClients);
  // A short warm-up of each hub: its store's connections, caches and code.
  for (auto& hub : hubs) (void)heartbeats(*hub, settings, std::chrono::seconds(1), postgresPort);

  std::array<Figures, 2> beats, logs;
  std::uint32_t addresses = 0;
  for (int r = 0; r < settings.rounds; ++r) {
    for (Backend b : kBackends) {
      beats[static_cast<std::size_t>(b)].add(
          heartbeats(*hubs[static_cast<std::size_t>(b)], settings, std::chrono::seconds(settings.seconds), postgresPort));
    }
    for (Backend b : kBackends) {
      logs[static_cast<std::size_t>(b)].add(logins(*hubs[static_cast<std::size_t>(b)], settings, addresses, postgresPort));
    }
  }
  print("heartbeats", "beat", beats);
  print("device-code logins (init, approve, poll)", "login", logs);
  std::printf("loopback source addresses used: %u (at most %d device codes each)\n", addresses, kInitsPerAddress);
  return 0;
}

}  // namespace
}  // namespace tarnwick::bench

int main(int argc, char** argv) {
  using namespace tarnwick::bench;
  return benchMain(argc, argv, [](Flags& flags, Settings& s) {
    flags.number("--rounds", s.rounds);
    flags.number("--agents", s.agents);
    flags.number("--clients", s.clients);
    flags.number("--seconds", s.seconds);
    flags.number("--logins", s.logins);
    flags.number("--login-clients", s.loginClients);
  }, run);
}
