#include "common/postgres_server.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <random>
#include <stdexcept>

#include "common/agent_process.hpp"

namespace tarnwick::testing {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The newest installed server version's programs.
fs::path serverPrograms() {
  std::vector<fs::path> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    if (fs::exists(entry.path() / "bin" / "postgres")) found.push_back(entry.path() / "bin");
  }
  if (found.empty()) throw std::runtime_error("no PostgreSQL server under /usr/lib/postgresql (package postgresql)");
  std::sort(found.begin(), found.end(), [](const fs::path& a, const fs::path& b) {
    return std::stoi(a.parent_path().filename().string()) < std::stoi(b.parent_path().filename().string());
  });
  return found.back();
}

std::string randomHex(std::size_t length) {
  std::random_device seed;
  std::string out;
  while (out.size() < length) out += "0123456789abcdef"[seed() % 16];
  return out;
}

const bool kRoot = ::geteuid() == 0;

}  // namespace

PostgresServer::PostgresServer() : bin_(serverPrograms()), password_(randomHex(24)) {
  const fs::path pwfile = dir_ / "pw";
  writeFileForTest(pwfile, password_ + "\n");
  if (kRoot) {
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) throw std::runtime_error("no user nobody to run PostgreSQL as");
    for (const fs::path& p : {dir_.path(), pwfile}) {
      if (::chown(p.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) throw std::runtime_error("chown " + p.string());
    }
  }
  ProcessOptions options;
  options.Timeout = 120s;
  auto made = runProcess(asServerUser({(bin_ / "initdb").string(), "-D", (dir_ / "data").string(), "-U", "postgres",
                                       "--pwfile=" + pwfile.string(), "--auth=scram-sha-256", "-E", "UTF8",
                                       "--locale=C", "--no-sync", "--no-instructions"}),
                         options);
  fs::remove(pwfile);
  if (made.ExitCode != 0) throw std::runtime_error("initdb: " + made.Stdout + made.Stderr);
  // A port taken between the probe and the bind: another one.
  for (int attempt = 0;; ++attempt) {
    port_ = freeLoopbackPort();
    try {
      start();
      return;
    } catch (const std::exception&) {
      if (attempt == 2) throw;
    }
  }
}

PostgresServer::~PostgresServer() {
  try {
    stop();
  } catch (...) {
  }
}

std::vector<std::string> PostgresServer::asServerUser(std::vector<std::string> argv) const {
  if (!kRoot) return argv;
  std::vector<std::string> out{"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

void PostgresServer::start() {
  if (server_) return;
  // setpriv executes postgres in its own place: the child is the server.
  server_ = std::make_unique<ChildProcess>(asServerUser({
      (bin_ / "postgres").string(), "-D", (dir_ / "data").string(), "-c", "listen_addresses=127.0.0.1", "-c",
      "port=" + std::to_string(port_), "-c", "unix_socket_directories=", "-c", "fsync=off", "-c",
      "synchronous_commit=off", "-c", "full_page_writes=off", "-c", "max_connections=40", "-c",
      "shared_buffers=16MB"}));
  if (!server_->waitForOutput(Stream::Stderr, "database system is ready to accept connections", 60s)) {
    auto ended = server_->terminate(2s);
    server_.reset();
    earlierLog_ += ended.Stderr;
    throw std::runtime_error("postgres did not start: " + ended.Stderr);
  }
}

void PostgresServer::stop() {
  if (!server_) return;
  // SIGINT: a fast shutdown, which ends the open connections.
  server_->signal(SIGINT);
  auto ended = server_->wait(30s);
  earlierLog_ += ended.Stderr;
  server_.reset();
}

std::string PostgresServer::log() const { return earlierLog_ + (server_ ? server_->stderrText() : std::string()); }

std::string PostgresServer::url(const std::string& database) const {
  return "postgres://postgres:" + password_ + "@127.0.0.1:" + std::to_string(port_) + "/" + database;
}

ProcessOptions PostgresServer::clientOptions() const {
  ProcessOptions options;
  options.Env = {{"PGPASSWORD", password_}, {"PGHOST", "127.0.0.1"}, {"PGPORT", std::to_string(port_)},
                 {"PGUSER", "postgres"}, {"PGCONNECT_TIMEOUT", "10"}};
  options.Timeout = 60s;
  return options;
}

std::string PostgresServer::createDatabase(const std::string& name) {
  auto made = runProcess({(bin_ / "createdb").string(), name}, clientOptions());
  if (made.ExitCode != 0) throw std::runtime_error("createdb " + name + ": " + made.Stderr);
  return url(name);
}

PostgresServer& sharedPostgresServer() {
  static PostgresServer server;
  return server;
}

std::string PostgresServer::query(const std::string& database, const std::string& sql) const {
  auto ran = runProcess({(bin_ / "psql").string(), "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-d", database,
                         "-c", sql},
                        clientOptions());
  if (ran.ExitCode != 0) throw std::runtime_error("psql: " + ran.Stderr);
  return ran.Stdout;
}

}  // namespace tarnwick::testing
