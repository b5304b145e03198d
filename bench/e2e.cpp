// End-to-end costs of the real agent on loopback, each against the same
// workload read straight from a bare pseudo terminal in the same run:
//  - output throughput: `cat` of a large file;
//  - keystroke echo round trip: a raw-mode `cat`, one byte at a time;
//  - resident memory: idle, and per idle session with many open;
//  - time to open many sessions one after another.
// Rounds are interleaved (bare, agent, bare, agent...) and medians reported.
// Usage: bench_e2e [--rounds N] [--megabytes N] [--trips N] [--sessions N] [--opens N]
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/agent_process.hpp"
#include "common/ws_client.hpp"
#include "platform/pty.hpp"
#include "protocol/protocol.hpp"

namespace tarnwick::bench {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing::AgentProcess;
using testing::WsTestClient;

struct Settings {
  int rounds = 5;
  std::size_t megabytes = 100;
  int trips = 2000;
  int sessions = 200;
  int opens = 1000;
  std::string only;  // one section: throughput, echo, opens, memory
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  std::size_t index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "bench_e2e: %s\n", why.c_str());
  std::exit(1);
}

template <class T>
T must(Result<T> result, const char* what) {
  if (!result) die(std::string(what) + ": " + result.error().message());
  return std::move(*result);
}
inline void must(Result<> result, const char* what) {
  if (!result) die(std::string(what) + ": " + result.error().message());
}

// Runs task on its own io_context to completion (bounded).
void runTask(asio::io_context& context, asio::awaitable<void> task, std::chrono::seconds limit = std::chrono::seconds(300)) {
  bool done = false;
  asio::co_spawn(context, std::move(task), [&](std::exception_ptr error) {
    done = true;
    if (error) std::rethrow_exception(error);
  });
  auto deadline = Clock::now() + limit;
  while (!done) {
    if (context.stopped()) context.restart();
    context.run_one_for(std::chrono::milliseconds(100));
    if (Clock::now() > deadline) die("a measurement did not finish in time");
  }
}

// ---- the bare pseudo terminal

struct BarePty {
  asio::io_context context{1};
  std::unique_ptr<Pty> pty;

  explicit BarePty(const std::string& program) {
    pty = must(openPty(context.get_executor()), "open pty");
    must(pty->start({program}, ""), "start");
  }
  ~BarePty() {
    pty->kill();
    pty->close();
    runTask(context, reap(*pty));
  }
  static asio::awaitable<void> reap(Pty& pty) { co_await pty.wait(); }
};

// Seconds from start until the program's output ends; bytes counted.
double bareThroughput(const std::string& script, std::size_t& bytes) {
  auto started = Clock::now();
  BarePty bare(script);
  bytes = 0;
  runTask(bare.context, [](Pty& pty, std::size_t& total) -> asio::awaitable<void> {
    std::vector<std::uint8_t> buffer(4096);
    for (;;) {
      PtyRead r = co_await pty.read(buffer);
      total += r.count;
      if (r.ended) break;
    }
    co_await pty.wait();
  }(*bare.pty, bytes));
  return seconds(Clock::now() - started);
}

// ---- through the agent

std::unique_ptr<WsTestClient> connectAuthenticated(const AgentProcess& agent) {
  auto client = must(WsTestClient::connect(agent.port()), "connect");
  must(client->authenticate(agent.secret()), "authenticate");
  return client;
}

// Seconds from "openSession" until "exit"; output bytes counted.
double agentThroughput(const AgentProcess& agent, const std::string& script, std::size_t& bytes) {
  auto client = connectAuthenticated(agent);
  OpenSessionPayload request{80, 25, std::nullopt, script};
  auto started = Clock::now();
  must(client->send(kTypeOpenSession, request), "openSession");
  bytes = 0;
  // The client reads the TCP stream in large reads and walks the frames
  // itself (the agent's frames are unmasked), so that the measurement is of
  // the agent rather than of a per-message client.
  runTask(client->context(), [](TcpStream& stream, std::size_t& total) -> asio::awaitable<void> {
    std::vector<std::uint8_t> buffer(1 << 18);
    std::size_t have = 0;
    for (;;) {
      auto [ec, n] = co_await stream.socket().async_read_some(
          asio::buffer(buffer.data() + have, buffer.size() - have), asio::as_tuple(asio::use_awaitable));
      if (ec) die("read: " + ec.message());
      have += n;
      std::size_t at = 0;
      for (;;) {
        if (have - at < 2) break;
        std::uint8_t opcode = buffer[at] & 0x0f;
        std::uint64_t length = buffer[at + 1] & 0x7f;
        std::size_t header = 2;
        if (length == 126) {
          if (have - at < 4) break;
          length = (std::uint64_t(buffer[at + 2]) << 8) | buffer[at + 3];
          header = 4;
        } else if (length == 127) {
          if (have - at < 10) break;
          length = 0;
          for (int i = 0; i < 8; ++i) length = (length << 8) | buffer[at + 2 + i];
          header = 10;
        }
        if (have - at < header + length) break;
        const std::uint8_t* payload = buffer.data() + at + header;
        if (opcode == 0x2) {
          total += length - kOutputHeaderSize;
        } else if (opcode == 0x1) {
          auto envelope = decodeServerMessage(std::string_view(reinterpret_cast<const char*>(payload), length));
          if (envelope && envelope->Type == kTypeExit) co_return;
        }
        at += header + length;
      }
      std::memmove(buffer.data(), buffer.data() + at, have - at);
      have -= at;
    }
  }(client->socket().stream().next_layer(), bytes));
  double elapsed = seconds(Clock::now() - started);
  (void)client->close();
  return elapsed;
}

// ---- echo round trips

// Writes one byte and waits for one byte back, `trips` times; microseconds.
asio::awaitable<void> bareTrips(Pty& pty, int trips, std::vector<double>& out) {
  std::vector<std::uint8_t> buffer(4096);
  const std::uint8_t key = 'k';
  for (int i = 0; i < trips; ++i) {
    auto sent = Clock::now();
    auto written = co_await pty.write(ByteView(&key, 1));
    if (!written) die("pty write: " + written.error().message());
    std::size_t got = 0;
    while (got < 1) {
      PtyRead r = co_await pty.read(buffer);
      if (r.ended) die("the echo program ended");
      got += r.count;
    }
    out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
  }
}

asio::awaitable<void> agentTrips(PlainWebSocket& socket, std::uint32_t id, int trips, std::vector<double>& out) {
  const Bytes frame = encodeInput(id, asBytes("k"));
  for (int i = 0; i < trips; ++i) {
    auto sent = Clock::now();
    auto written = co_await socket.write(MessageKind::Binary, frame, std::chrono::seconds(10));
    if (!written) die("write: " + written.error().message());
    for (;;) {
      auto message = co_await socket.read();
      if (!message) die("read: " + message.error().message());
      if (message->Kind == MessageKind::Binary && decodeOutput(asBytes(message->Data)).Data.size() >= 1) break;
    }
    out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
  }
}

// The echo program switches its terminal to raw mode and echoes with cat;
// a sync byte confirms raw mode before timing starts.
struct EchoResult {
  double p50 = 0, p99 = 0;
};

EchoResult bareEcho(const std::string& script, int trips) {
  BarePty bare(script);
  std::vector<double> warm, samples;
  runTask(bare.context, [](Pty& pty, std::vector<double>& w) -> asio::awaitable<void> {
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(300));
    co_await pause.async_wait(asio::use_awaitable);
    co_await bareTrips(pty, 10, w);
  }(*bare.pty, warm));
  runTask(bare.context, bareTrips(*bare.pty, trips, samples));
  return {percentile(samples, 0.5), percentile(samples, 0.99)};
}

EchoResult agentEcho(const AgentProcess& agent, const std::string& script, int trips) {
  auto client = connectAuthenticated(agent);
  std::uint32_t id = must(client->openSession(80, 25, script), "openSession");
  std::vector<double> warm, samples;
  runTask(client->context(), [](PlainWebSocket& socket, std::uint32_t sid, std::vector<double>& w) -> asio::awaitable<void> {
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(300));
    co_await pause.async_wait(asio::use_awaitable);
    co_await agentTrips(socket, sid, 10, w);
  }(client->socket(), id, warm));
  runTask(client->context(), agentTrips(client->socket(), id, trips, samples));
  (void)client->close();
  return {percentile(samples, 0.5), percentile(samples, 0.99)};
}

// ---- opening sessions

double bareOpens(int count) {
  asio::io_context context{1};
  auto started = Clock::now();
  for (int i = 0; i < count; ++i) {
    auto pty = must(openPty(context.get_executor()), "open pty");
    must(pty->start({"/bin/cat"}, ""), "start");
    pty->kill();
    pty->close();
    runTask(context, BarePty::reap(*pty));
  }
  return seconds(Clock::now() - started);
}

double agentOpens(const AgentProcess& agent, int count) {
  auto client = connectAuthenticated(agent);
  auto started = Clock::now();
  OpenSessionPayload request{80, 25, std::nullopt, "/bin/cat"};
  for (int i = 0; i < count; ++i) {
    must(client->send(kTypeOpenSession, request), "openSession");
    // The exit reports of the sessions each open closes come in between.
    for (;;) {
      auto message = must(client->nextText(std::chrono::seconds(10)), "openSession");
      if (message.Type == kTypeSessionOpened) break;
      if (message.Type != kTypeExit) die("openSession: " + client->lastText());
    }
  }
  double elapsed = seconds(Clock::now() - started);
  (void)client->close();
  return elapsed;
}

void writeExecutable(const fs::path& path, const std::string& text) {
  std::ofstream(path) << text;
  fs::permissions(path, fs::perms::owner_all);
}

int run(const Settings& settings) {
  testing::TempDir work;
  fs::path data = work / "payload.txt";
  {
    // Letters only: the terminal passes them through unchanged, so both
    // readers must see exactly the file's size.
    std::ofstream out(data, std::ios::binary);
    std::string block(1 << 20, 'a');
    std::mt19937 random(7);
    for (auto& c : block) c = static_cast<char>('a' + random() % 26);
    for (std::size_t i = 0; i < settings.megabytes; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  const std::size_t fileBytes = settings.megabytes << 20;
  std::string catScript = (work / "cat.sh").string();
  writeExecutable(catScript, "#!/bin/sh\nexec cat '" + data.string() + "'\n");
  std::string echoScript = (work / "echo.sh").string();
  writeExecutable(echoScript, "#!/bin/sh\nstty raw -echo\nexec cat\n");

  std::printf("end-to-end benchmark: %d interleaved rounds, medians\n\n", settings.rounds);

  // Memory of a fresh, idle agent first, before anything has touched it.
  std::size_t idleRss = 0;
  {
    AgentProcess fresh;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    idleRss = fresh.residentBytes();
  }

  AgentProcess agent;
  auto wanted = [&](const char* section) { return settings.only.empty() || settings.only == section; };
  if (wanted("throughput")) {
    std::vector<double> bare, through;
    for (int r = 0; r < settings.rounds; ++r) {
      std::size_t bytes = 0;
      bare.push_back(bareThroughput(catScript, bytes));
      if (bytes != fileBytes) die("bare pty read " + std::to_string(bytes) + " bytes");
      through.push_back(agentThroughput(agent, catScript, bytes));
      if (bytes != fileBytes) die("agent delivered " + std::to_string(bytes) + " bytes");
    }
    double mb = static_cast<double>(fileBytes) / 1e6;
    double b = median(bare), a = median(through);
    std::printf("throughput, cat of %zu MiB:\n", settings.megabytes);
    std::printf("  bare pty   %8.1f MB/s  (%.3f s)\n", mb / b, b);
    std::printf("  agent      %8.1f MB/s  (%.3f s)\n", mb / a, a);
    std::printf("  ratio      %8.2f       (aim >= 0.90)\n\n", b / a);
  }
  if (wanted("echo")) {
    std::vector<double> bare50, bare99, agent50, agent99;
    for (int r = 0; r < settings.rounds; ++r) {
      auto b = bareEcho(echoScript, settings.trips);
      auto a = agentEcho(agent, echoScript, settings.trips);
      bare50.push_back(b.p50);
      bare99.push_back(b.p99);
      agent50.push_back(a.p50);
      agent99.push_back(a.p99);
    }
    std::printf("echo round trip, %d one-byte trips per round:\n", settings.trips);
    std::printf("  p50  bare %8.1f us  agent %8.1f us  ratio %5.2f  (aim <= 1.5)\n", median(bare50),
                median(agent50), median(agent50) / median(bare50));
    std::printf("  p99  bare %8.1f us  agent %8.1f us  ratio %5.2f  (aim <= 2.0)\n\n", median(bare99),
                median(agent99), median(agent99) / median(bare99));
  }
  if (wanted("opens")) {
    std::vector<double> bare, through;
    for (int r = 0; r < std::max(1, settings.rounds / 5); ++r) {
      bare.push_back(bareOpens(settings.opens));
      through.push_back(agentOpens(agent, settings.opens));
    }
    std::printf("opening %d sessions one after another (each open closes the previous):\n", settings.opens);
    std::printf("  bare pty %.2f s, agent %.2f s (aim < 10 s), ratio %.2f\n\n", median(bare), median(through),
                median(through) / median(bare));
  }
  if (wanted("memory")) {
    // Idle sessions on their own (connections closed, sessions detached),
    // then with a connection attached to each.
    AgentProcess fresh;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::size_t before = fresh.residentBytes();
    for (int i = 0; i < settings.sessions; ++i) {
      auto client = connectAuthenticated(fresh);
      must(client->openSession(80, 25, "/bin/cat"), "openSession");
      (void)client->close();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::size_t detached = fresh.residentBytes();
    std::vector<std::unique_ptr<WsTestClient>> clients;
    AgentProcess other;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::size_t otherBefore = other.residentBytes();
    for (int i = 0; i < settings.sessions; ++i) {
      clients.push_back(connectAuthenticated(other));
      must(clients.back()->openSession(80, 25, "/bin/cat"), "openSession");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::size_t attached = other.residentBytes();
    auto kib = [](double bytes) { return bytes / 1024.0; };
    std::printf("resident memory of the agent:\n");
    std::printf("  idle after start          %8.0f KiB  (aim <= 4096 KiB)\n", kib(static_cast<double>(idleRss)));
    std::printf("  per idle session (%d, detached)           %6.1f KiB  (aim <= 32 KiB)\n", settings.sessions,
                kib((static_cast<double>(detached) - static_cast<double>(before)) / settings.sessions));
    std::printf("  per idle session with its connection open %6.1f KiB\n",
                kib((static_cast<double>(attached) - static_cast<double>(otherBefore)) / settings.sessions));
  }
  return 0;
}

}  // namespace
}  // namespace tarnwick::bench

int main(int argc, char** argv) {
  tarnwick::bench::Settings settings;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--only") {
      settings.only = argv[i + 1];
      continue;
    }
    long value = std::strtol(argv[i + 1], nullptr, 10);
    if (value <= 0) continue;
    if (flag == "--rounds") settings.rounds = static_cast<int>(value);
    if (flag == "--megabytes") settings.megabytes = static_cast<std::size_t>(value);
    if (flag == "--trips") settings.trips = static_cast<int>(value);
    if (flag == "--sessions") settings.sessions = static_cast<int>(value);
    if (flag == "--opens") settings.opens = static_cast<int>(value);
  }
  try {
    return tarnwick::bench::run(settings);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_e2e: %s\n", e.what());
    return 1;
  }
}
