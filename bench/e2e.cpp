// End-to-end costs of the real agent on loopback, each against references
// measured in the same run:
//  - the bare pseudo terminal, read in this process (no network at all);
//  - the forwarder (bench_forwarder): a plain program that copies the
//    terminal to a loopback TCP connection without framing, in the same
//    4,096-byte reads. It pays the same two loopback hops and wake-ups as
//    the agent, so no relay can beat it by much: it is the true limit;
//  - OpenSSH, what a user would pick instead: `ssh -tt` to an sshd the
//    benchmark starts on loopback (skipped when it is not installed), for
//    throughput, the server's CPU time per MB and echo.
// Figures:
//  - output throughput: `cat` of a large file, and the server's CPU time
//    per MB of it (agent, forwarder, sshd);
//  - keystroke echo round trip: a raw-mode `cat`, one byte at a time;
//  - resident memory: idle, and per idle session with many open;
//  - time to open many sessions one after another.
// Rounds are interleaved (bare, forwarder, agent, ssh, bare...) and the
// median of each figure is reported with its range (lowest to highest
// round).
// Usage: bench_e2e [--rounds N] [--megabytes N] [--trips N] [--sessions N] [--opens N]
//                  [--only throughput|echo|opens|memory]
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <iterator>
#include <thread>
#include <pwd.h>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/agent_process.hpp"
#include "common/process.hpp"
#include "common/temp_dir.hpp"
#include "common/ws_client.hpp"
#include "session_client.hpp"
#include "support.hpp"
#include "platform/pty.hpp"
#include "protocol/protocol.hpp"

namespace tarnwick::bench {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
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

std::size_t residentBytesOf(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// Where a process's resident memory lies, from /proc/PID/smaps, in KiB: the
// executable's code, its other mappings (read-only data, relocated data,
// writable data), shared libraries (the loader included), the heap, and
// other anonymous memory (thread stacks, other allocators' mappings, the
// stack).
std::string residentSplit(int pid, const std::string& executable) {
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  std::string line, path, perms;
  double code = 0, data = 0, libraries = 0, heap = 0, other = 0;
  while (std::getline(smaps, line)) {
    // A mapping's line starts with its address range; its fields follow.
    const std::size_t space = line.find(' ');
    if (space != std::string::npos && line.find('-') < space) {
      std::istringstream fields(line);
      std::string range, offset, device, inode;
      fields >> range >> perms >> offset >> device >> inode;
      path.clear();
      std::getline(fields >> std::ws, path);
      continue;
    }
    if (line.rfind("Rss:", 0) != 0) continue;
    const double kib = std::stod(line.substr(4));
    if (!path.empty() && fs::path(path).filename() == fs::path(executable).filename()) {
      (perms.find('x') != std::string::npos ? code : data) += kib;
    } else if (path.find(".so") != std::string::npos) {
      libraries += kib;
    } else if (path == "[heap]") {
      heap += kib;
    } else {
      other += kib;
    }
  }
  char text[200];
  std::snprintf(text, sizeof text, "code %.0f, its data %.0f, shared libraries %.0f, heap %.0f, other %.0f", code,
                data, libraries, heap, other);
  return text;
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

// ---- raw byte streams (the forwarder's connection, the ssh client's pipes)

// Adds what stream delivers to total, in large reads, until it ends or
// total reaches stopAt.
template <class Stream>
asio::awaitable<void> countBytes(Stream& stream, std::size_t& total, std::size_t stopAt, std::string what) {
  std::vector<std::uint8_t> buffer(1 << 18);
  while (total < stopAt) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    total += n;
    if (ec == asio::error::eof) co_return;
    if (ec) die(what + " read: " + ec.message());
  }
}

// Writes one byte to keys and waits for one byte back from screen, `trips`
// times; microseconds, taken where the byte is read.
template <class Keys, class Screen>
asio::awaitable<void> streamTrips(Keys& keys, Screen& screen, int trips, std::vector<double>& out, std::string what) {
  std::vector<std::uint8_t> buffer(4096);
  const std::uint8_t key = 'k';
  for (int i = 0; i < trips; ++i) {
    auto sent = Clock::now();
    auto [wec, written] = co_await asio::async_write(keys, asio::buffer(&key, 1), asio::as_tuple(asio::use_awaitable));
    if (wec) die(what + " write: " + wec.message());
    auto [ec, n] = co_await screen.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (ec || n < 1) die(what + " read: " + ec.message());
    out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
  }
}

// ---- through the forwarder

struct Forwarder {
  std::unique_ptr<testing::ChildProcess> process;
  std::uint16_t port = 0;

  Forwarder() {
    process = std::make_unique<testing::ChildProcess>(std::vector<std::string>{TARNWICK_FORWARDER});
    if (!process->waitForOutput(testing::Stream::Stdout, "\n", std::chrono::seconds(10))) die("forwarder did not start");
    port = static_cast<std::uint16_t>(std::stoul(process->stdoutText()));
  }
  ~Forwarder() { process->terminate(std::chrono::milliseconds(1000)); }
  int pid() const { return process->pid(); }

  // A connection running program, the request sent.
  asio::ip::tcp::socket open(asio::io_context& context, const std::string& program) const {
    asio::ip::tcp::socket socket(context);
    socket.connect({asio::ip::address_v4::loopback(), port});
    socket.set_option(asio::ip::tcp::no_delay(true));
    asio::write(socket, asio::buffer(program + "\n"));
    return socket;
  }
};

// Seconds from the request until the forwarder closes; bytes counted.
double forwarderThroughput(const Forwarder& forwarder, const std::string& script, std::size_t& bytes) {
  asio::io_context context{1};
  auto started = Clock::now();
  auto socket = forwarder.open(context, script);
  bytes = 0;
  runTask(context, countBytes(socket, bytes, SIZE_MAX, "forwarder"));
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
  double elapsed = sessionThroughput(*client, script, bytes);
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

// The echo program switches its terminal to raw mode and echoes with cat;
// a sync byte confirms raw mode before timing starts.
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

EchoResult forwarderEcho(const Forwarder& forwarder, const std::string& script, int trips) {
  asio::io_context context{1};
  auto socket = forwarder.open(context, script);
  std::vector<double> warm, samples;
  runTask(context, [](asio::ip::tcp::socket& s, std::vector<double>& w) -> asio::awaitable<void> {
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(300));
    co_await pause.async_wait(asio::use_awaitable);
    co_await streamTrips(s, s, 10, w, "forwarder");
  }(socket, warm));
  runTask(context, streamTrips(socket, socket, trips, samples, "forwarder"));
  return {percentile(samples, 0.5), percentile(samples, 0.99)};
}

EchoResult agentEcho(const AgentProcess& agent, const std::string& script, int trips) {
  auto client = connectAuthenticated(agent);
  EchoResult result = sessionEcho(*client, script, trips);
  (void)client->close();
  return result;
}

// ---- through OpenSSH

// What a user would otherwise pick: `ssh -tt` to an sshd of its own on a
// free loopback port, with a throw-away host key, user key and
// configuration in a temporary folder. It logs in the current user with
// the key (root too; no PAM, no mode checks on the folder, no start-up
// files: the remote command is run by the login shell's `-c`, which reads
// none and execs the script, whose shell is /bin/sh). Its figures are
// taken at the ssh client's standard output, as its terminal would get
// them: one local pipe more than the other clients, which read their
// connection themselves.
class OpenSsh {
 public:
  // sshd, ssh and ssh-keygen, or why not.
  static std::string missing() {
    if (sshdPath().empty()) return "sshd is not installed (openssh-server)";
    for (const char* tool : {"ssh", "ssh-keygen"}) {
      if (onPath(tool).empty()) return std::string(tool) + " is not installed (openssh-client)";
    }
    return "";
  }

  // Starts sshd; why on failure (empty when it runs).
  std::string start() {
    // Privilege separation is always on (the option for it is gone from
    // current versions) and needs its empty folder, which a package
    // installed in a container may not have made.
    std::error_code ec;
    fs::create_directories("/run/sshd", ec);
    if (ec) return "cannot create /run/sshd: " + ec.message();
    for (const char* key : {"host_key", "user_key"}) {
      auto made = testing::runProcess({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (dir_ / key).string()});
      if (made.ExitCode != 0) return "ssh-keygen: " + made.Stderr;
    }
    fs::copy_file(dir_ / "user_key.pub", dir_ / "authorized_keys");
    const passwd* user = ::getpwuid(::geteuid());
    if (user == nullptr) return "no name for the current user";
    port_ = freePort();
    std::ofstream(dir_ / "sshd_config")
        << "ListenAddress 127.0.0.1:" << port_ << "\n"
        << "HostKey " << (dir_ / "host_key").string() << "\n"
        << "AuthorizedKeysFile " << (dir_ / "authorized_keys").string() << "\n"
        << "PidFile none\n"
        << "AllowUsers " << user->pw_name << "\n"
        << "PermitRootLogin prohibit-password\n"
        << "StrictModes no\n"
        << "UsePAM no\n"
        << "PubkeyAuthentication yes\n"
        << "PasswordAuthentication no\n"
        << "KbdInteractiveAuthentication no\n"
        << "PermitUserRC no\n"
        << "PermitUserEnvironment no\n"
        << "PrintMotd no\n"
        << "PrintLastLog no\n"
        << "UseDNS no\n"
        << "X11Forwarding no\n"
        << "LogLevel INFO\n";
    const fs::path log = dir_ / "sshd.log";
    // -D: in the foreground, as this process's child; -E: log to a file,
    // which no one needs to drain.
    server_ = std::make_unique<testing::ChildProcess>(
        std::vector<std::string>{sshdPath(), "-D", "-E", log.string(), "-f", (dir_ / "sshd_config").string()});
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (testing::readFileForTest(log).find("Server listening") == std::string::npos) {
      // Returns early with what sshd wrote before its log was open.
      server_->waitForOutput(testing::Stream::Stderr, "\n", std::chrono::milliseconds(20));
      if (Clock::now() > deadline || !server_->stderrText().empty()) {
        server_->terminate(std::chrono::milliseconds(1000));
        return "sshd did not start: " + server_->stderrText() + testing::readFileForTest(log);
      }
    }
    std::ofstream(dir_ / "known_hosts") << "[127.0.0.1]:" << port_ << " " << testing::readFileForTest(dir_ / "host_key.pub");
    userName_ = user->pw_name;
    return "";
  }

  ~OpenSsh() {
    if (server_) server_->terminate(std::chrono::milliseconds(1000));
  }

  // An ssh client running script in a remote pseudo terminal.
  std::unique_ptr<testing::ChildProcess> open(const std::string& script) const {
    const std::string known = (dir_ / "known_hosts").string();
    return std::make_unique<testing::ChildProcess>(std::vector<std::string>{
        "ssh", "-F", "/dev/null", "-tt", "-q", "-e", "none", "-p", std::to_string(port_), "-i",
        (dir_ / "user_key").string(), "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes", "-o",
        "UserKnownHostsFile=" + known, "-o", "GlobalKnownHostsFile=/dev/null", "-o", "StrictHostKeyChecking=yes",
        "-o", "UpdateHostKeys=no", "-o", "ConnectTimeout=10", userName_ + "@127.0.0.1", "exec " + script});
  }

  // Seconds of CPU time the server's processes of connections (the
  // privileged monitor and the user's process of each; not the programs
  // they start, nor the listener) have used so far. Read while they run:
  // once reaped, their time goes to the listener together with that of
  // the programs they started.
  double connectionCpuSeconds() const {
    std::unordered_map<int, std::pair<int, std::string>> parentAndName;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string text;
      std::getline(stat, text);
      const std::size_t open = text.find('('), close = text.rfind(')');
      if (open == std::string::npos || close == std::string::npos) continue;  // gone meanwhile
      std::istringstream rest(text.substr(close + 2));
      std::string state;
      int parent = 0;
      rest >> state >> parent;
      parentAndName[std::stoi(name)] = {parent, text.substr(open + 1, close - open - 1)};
    }
    double total = 0;
    for (const auto& [pid, info] : parentAndName) {
      if (info.second != "sshd") continue;
      // A descendant of the listener, through sshd processes only.
      for (int up = info.first; up > 1;) {
        if (up == server_->pid()) {
          total += cpuSeconds(pid);
          break;
        }
        auto it = parentAndName.find(up);
        if (it == parentAndName.end() || it->second.second != "sshd") break;
        up = it->second.first;
      }
    }
    return total;
  }

 private:
  static std::string onPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream folders(path != nullptr ? path : "/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
      const fs::path candidate = fs::path(folder) / name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return "";
  }
  // sshd must be started by its absolute path; it is rarely on a user's PATH.
  static std::string sshdPath() {
    if (::access("/usr/sbin/sshd", X_OK) == 0) return "/usr/sbin/sshd";
    return onPath("sshd");
  }
  static std::uint16_t freePort() {
    asio::io_context context{1};
    asio::ip::tcp::acceptor probe(context, {asio::ip::address_v4::loopback(), 0});
    return probe.local_endpoint().port();
  }

  testing::TempDir dir_;
  std::uint16_t port_ = 0;
  std::string userName_;
  std::unique_ptr<testing::ChildProcess> server_;
};

// The ssh client's pipes, as this process's ends of them.
struct SshPipes {
  asio::posix::stream_descriptor keys, screen;
  SshPipes(asio::io_context& context, const testing::ChildProcess& client)
      : keys(context, ::dup(client.stdinFd())), screen(context, ::dup(client.stdoutFd())) {}
};

// Reads the client's output until the remote script's ready mark.
asio::awaitable<void> awaitReady(asio::posix::stream_descriptor& screen) {
  std::size_t seen = 0;
  co_await countBytes(screen, seen, 1, "ssh");
  if (seen != 1) die("ssh: the remote script did not start");
}

// Seconds from the go key until the file's last byte; bytes counted, and
// the server's CPU seconds over the same span.
double sshThroughput(const OpenSsh& ssh, const std::string& script, std::size_t fileBytes, std::size_t& bytes,
                     double& cpu) {
  asio::io_context context{1};
  auto client = ssh.open(script);
  SshPipes pipes(context, *client);
  runTask(context, awaitReady(pipes.screen), std::chrono::seconds(30));
  cpu = ssh.connectionCpuSeconds();
  auto started = Clock::now();
  bytes = 0;
  runTask(context, [](SshPipes& p, std::size_t& total, std::size_t stopAt) -> asio::awaitable<void> {
    co_await asio::async_write(p.keys, asio::buffer("g", 1), asio::use_awaitable);
    co_await countBytes(p.screen, total, stopAt, "ssh");
  }(pipes, bytes, fileBytes));
  const double elapsed = seconds(Clock::now() - started);
  cpu = ssh.connectionCpuSeconds() - cpu;
  client->writeStdin("q");  // the script ends, and the connection with it
  client->wait(std::chrono::seconds(10));
  return elapsed;
}

EchoResult sshEcho(const OpenSsh& ssh, const std::string& script, int trips) {
  asio::io_context context{1};
  auto client = ssh.open(script);
  SshPipes pipes(context, *client);
  runTask(context, awaitReady(pipes.screen), std::chrono::seconds(30));
  std::vector<double> warm, samples;
  runTask(context, streamTrips(pipes.keys, pipes.screen, 10, warm, "ssh"));
  runTask(context, streamTrips(pipes.keys, pipes.screen, trips, samples, "ssh"));
  client->terminate(std::chrono::milliseconds(1000));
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

int run(const Settings& settings) {
  testing::TempDir work;
  fs::path data = work / "payload.txt";
  writeLetters(data, settings.megabytes);
  const std::size_t fileBytes = settings.megabytes << 20;
  std::string catScript = (work / "cat.sh").string();
  writeExecutable(catScript, "#!/bin/sh\nexec cat '" + data.string() + "'\n");
  std::string echoScript = (work / "echo.sh").string();
  writeExecutable(echoScript, "#!/bin/sh\nstty raw -echo\nexec cat\n");
  // Through ssh the scripts say when they are ready (a login takes a
  // while), and the file waits for a go key (its time starts there) and the
  // session for one more after it (its server's CPU time is read first).
  std::string sshCatScript = (work / "ssh-cat.sh").string();
  writeExecutable(sshCatScript, "#!/bin/sh\nstty raw -echo\nprintf R\nhead -c 1 >/dev/null\ncat '" + data.string() +
                                    "'\nhead -c 1 >/dev/null\n");
  std::string sshEchoScript = (work / "ssh-echo.sh").string();
  writeExecutable(sshEchoScript, "#!/bin/sh\nstty raw -echo\nprintf R\nexec cat\n");

  std::printf("end-to-end benchmark: %d interleaved rounds; median (lowest-highest round)\n\n", settings.rounds);

  // Memory of a fresh, idle agent first, before anything has touched it.
  std::vector<double> idleRss;
  std::string idleSplit;  // of the last round's agent
  for (int r = 0; r < settings.rounds; ++r) {
    AgentProcess fresh;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    idleRss.push_back(static_cast<double>(fresh.residentBytes()) / 1024.0);
    idleSplit = residentSplit(fresh.pid(), TARNWICK_BINARY);
  }

  Forwarder forwarder;
  AgentProcess agent;
  std::unique_ptr<OpenSsh> ssh;
  if (std::string why = OpenSsh::missing(); !why.empty()) {
    std::printf("OpenSSH: %s; that peer is skipped\n\n", why.c_str());
  } else {
    ssh = std::make_unique<OpenSsh>();
    if (std::string failed = ssh->start(); !failed.empty()) {
      std::printf("OpenSSH: %s; that peer is skipped\n\n", failed.c_str());
      ssh.reset();
    }
  }
  auto wanted = [&](const char* section) { return settings.only.empty() || settings.only == section; };
  if (wanted("throughput")) {
    std::vector<double> bare, forward, through, secure, forwardCpu, agentCpu, sshCpu;
    const double mb = static_cast<double>(settings.megabytes << 20) / 1e6;
    for (int r = 0; r < settings.rounds; ++r) {
      std::size_t bytes = 0;
      bare.push_back(bareThroughput(catScript, bytes));
      if (bytes != fileBytes) die("bare pty read " + std::to_string(bytes) + " bytes");
      double cpu = cpuSeconds(forwarder.pid());
      forward.push_back(forwarderThroughput(forwarder, catScript, bytes));
      forwardCpu.push_back((cpuSeconds(forwarder.pid()) - cpu) / mb * 1e3);
      if (bytes != fileBytes) die("forwarder delivered " + std::to_string(bytes) + " bytes");
      cpu = cpuSeconds(agent.pid());
      through.push_back(agentThroughput(agent, catScript, bytes));
      agentCpu.push_back((cpuSeconds(agent.pid()) - cpu) / mb * 1e3);
      if (bytes != fileBytes) die("agent delivered " + std::to_string(bytes) + " bytes");
      if (ssh) {
        secure.push_back(sshThroughput(*ssh, sshCatScript, fileBytes, bytes, cpu));
        sshCpu.push_back(cpu / mb * 1e3);
        if (bytes != fileBytes) die("ssh delivered " + std::to_string(bytes) + " bytes");
      }
    }
    auto rate = [&](std::vector<double> times) {
      for (auto& t : times) t = mb / t;
      return spread(times);
    };
    std::printf("throughput, cat of %zu MiB (MB/s):\n", settings.megabytes);
    std::printf("  bare pty    %s\n", show(rate(bare), "%.1f").c_str());
    std::printf("  forwarder   %s\n", show(rate(forward), "%.1f").c_str());
    std::printf("  agent       %s\n", show(rate(through), "%.1f").c_str());
    if (ssh) std::printf("  ssh         %s\n", show(rate(secure), "%.1f").c_str());
    std::printf("  agent / forwarder  %s  (aim >= 0.95)", show(spread(ratios(forward, through)), "%.2f").c_str());
    if (ssh) std::printf("  agent / ssh  %s", show(spread(ratios(secure, through)), "%.2f").c_str());
    std::printf("\n");
    std::printf("  agent / bare pty   %s\n", show(spread(ratios(bare, through)), "%.2f").c_str());
    std::printf("CPU time per MB of output (ms):\n");
    std::printf("  forwarder   %s\n", show(spread(forwardCpu), "%.2f").c_str());
    std::printf("  agent       %s\n", show(spread(agentCpu), "%.2f").c_str());
    if (ssh) std::printf("  ssh         %s  (its processes of the connection)\n", show(spread(sshCpu), "%.2f").c_str());
    std::printf("  agent / forwarder  %s  (aim <= 1.2)", show(spread(ratios(agentCpu, forwardCpu)), "%.2f").c_str());
    if (ssh) std::printf("  agent / ssh  %s", show(spread(ratios(agentCpu, sshCpu)), "%.2f").c_str());
    std::printf("\n\n");
  }
  if (wanted("echo")) {
    std::vector<double> bare50, bare99, forward50, forward99, agent50, agent99, ssh50, ssh99;
    for (int r = 0; r < settings.rounds; ++r) {
      auto b = bareEcho(echoScript, settings.trips);
      auto f = forwarderEcho(forwarder, echoScript, settings.trips);
      auto a = agentEcho(agent, echoScript, settings.trips);
      bare50.push_back(b.p50);
      bare99.push_back(b.p99);
      forward50.push_back(f.p50);
      forward99.push_back(f.p99);
      agent50.push_back(a.p50);
      agent99.push_back(a.p99);
      if (ssh) {
        auto s = sshEcho(*ssh, sshEchoScript, settings.trips);
        ssh50.push_back(s.p50);
        ssh99.push_back(s.p99);
      }
    }
    std::printf("echo round trip, %d one-byte trips per round (us):\n", settings.trips);
    // The ssh peer's figure and agent / ssh, after the others when it runs.
    auto sshFigure = [&](const std::vector<double>& values) {
      return ssh ? "  ssh " + show(spread(values), "%.1f") : std::string();
    };
    auto sshRatio = [&](const std::vector<double>& agentValues, const std::vector<double>& sshValues) {
      return ssh ? "  agent / ssh " + show(spread(ratios(agentValues, sshValues)), "%.2f") : std::string();
    };
    std::printf("  p50  bare %s  forwarder %s  agent %s%s\n", show(spread(bare50), "%.1f").c_str(),
                show(spread(forward50), "%.1f").c_str(), show(spread(agent50), "%.1f").c_str(),
                sshFigure(ssh50).c_str());
    std::printf("       agent / forwarder %s (aim <= 1.1)%s  agent / bare %s\n",
                show(spread(ratios(agent50, forward50)), "%.2f").c_str(), sshRatio(agent50, ssh50).c_str(),
                show(spread(ratios(agent50, bare50)), "%.2f").c_str());
    std::printf("  p99  bare %s  forwarder %s  agent %s%s\n", show(spread(bare99), "%.1f").c_str(),
                show(spread(forward99), "%.1f").c_str(), show(spread(agent99), "%.1f").c_str(),
                sshFigure(ssh99).c_str());
    std::printf("       agent / forwarder %s (aim <= 1.5)%s  agent / bare %s\n\n",
                show(spread(ratios(agent99, forward99)), "%.2f").c_str(), sshRatio(agent99, ssh99).c_str(),
                show(spread(ratios(agent99, bare99)), "%.2f").c_str());
  }
  if (wanted("opens")) {
    std::vector<double> bare, through;
    for (int r = 0; r < settings.rounds; ++r) {
      bare.push_back(bareOpens(settings.opens));
      through.push_back(agentOpens(agent, settings.opens));
    }
    std::printf("opening %d sessions one after another (each open closes the previous), s:\n", settings.opens);
    std::printf("  bare pty %s  agent %s (aim < 5)  agent / bare %s\n\n", show(spread(bare), "%.2f").c_str(),
                show(spread(through), "%.2f").c_str(), show(spread(ratios(through, bare)), "%.2f").c_str());
  }
  if (wanted("memory")) {
    // Idle sessions on their own (connections closed, sessions detached),
    // then with a connection attached to each.
    std::vector<double> detachedPer, attachedPer;
    for (int r = 0; r < settings.rounds; ++r) {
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
      detachedPer.push_back((static_cast<double>(detached) - static_cast<double>(before)) / 1024.0 / settings.sessions);
      attachedPer.push_back((static_cast<double>(attached) - static_cast<double>(otherBefore)) / 1024.0 /
                            settings.sessions);
    }
    std::printf("resident memory (KiB):\n");
    std::printf("  agent idle after start     %s  (aim <= 4096)\n", show(spread(idleRss), "%.0f").c_str());
    std::printf("    last round: %s\n", idleSplit.c_str());
    std::printf("  forwarder idle              %.0f\n", static_cast<double>(residentBytesOf(forwarder.pid())) / 1024.0);
    std::printf("  per idle session (%d, detached)            %s  (aim <= 16)\n", settings.sessions,
                show(spread(detachedPer), "%.1f").c_str());
    std::printf("  per idle session with its connection open  %s\n", show(spread(attachedPer), "%.1f").c_str());
  }
  return 0;
}

}  // namespace
}  // namespace tarnwick::bench

int main(int argc, char** argv) {
  using namespace tarnwick::bench;
  return benchMain(argc, argv, [](Flags& flags, Settings& s) {
    flags.text("--only", s.only);
    flags.number("--rounds", s.rounds);
    flags.number("--megabytes", s.megabytes);
    flags.number("--trips", s.trips);
    flags.number("--sessions", s.sessions);
    flags.number("--opens", s.opens);
  }, run);
}
