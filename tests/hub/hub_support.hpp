// The real hub executable for tests: a data folder of its own, accounts made
// with its own "user" commands, and "serve" on a free loopback port; JSON
// requests to it through the project's own HTTP client; and signing in and
// pairing a machine through it.
#pragma once

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/agent_process.hpp"
#include "common/postgres_server.hpp"
#include "common/process.hpp"
#include "common/tcp_front.hpp"
#include "common/temp_dir.hpp"
#include "net/http_client.hpp"
#include "support/runtime.hpp"

namespace tarnwick::testing {

using namespace std::chrono_literals;

inline std::string hubBinary() { return TARNWICK_HUB_BINARY; }

class HubProcess {
 public:
  // Listens on the given port (0: a free one the hub picks).
  explicit HubProcess(std::vector<std::string> serveArgs = {}, std::uint16_t port = 0)
      : serveArgs_(std::move(serveArgs)), port_(port) {}

  std::string dataDir() const { return data_.path().string(); }
  // The flags of the next start() (after "--listen" and "--data").
  void setServeArgs(std::vector<std::string> serveArgs) { serveArgs_ = std::move(serveArgs); }

  // Runs "tarnwick-hub ARGS" with "--data DIR" among the flags (after the
  // command's words: "user add --data=DIR NAME", "store copy --data=DIR")
  // and the given standard input.
  ProcessResult run(std::vector<std::string> args, std::string input = "") const {
    std::vector<std::string> argv{hubBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::size_t words = !args.empty() && (args.front() == "user" || args.front() == "store") ? 3 : 2;
    argv.insert(argv.begin() + static_cast<std::ptrdiff_t>(std::min(words, argv.size())), "--data=" + dataDir());
    ProcessOptions options;
    options.Stdin = std::move(input);
    return runProcess(argv, options);
  }

  void addUser(const std::string& name, const std::string& password) const {
    auto added = run({"user", "add", name}, password + "\n");
    ASSERT_EQ(added.ExitCode, 0) << added.Stderr;
  }

  // Starts "serve" and waits for its banner; baseURL() then names it. A
  // hub stopped and started again listens on the port it had.
  void start() {
    std::vector<std::string> argv{hubBinary(), "serve", "--listen=127.0.0.1:" + std::to_string(port_),
                                  "--data=" + dataDir()};
    argv.insert(argv.end(), serveArgs_.begin(), serveArgs_.end());
    process_ = std::make_unique<ChildProcess>(argv);
    // The banner's line: "listening on http://127.0.0.1:PORT/ (...)", or
    // with TLS "listening on https://127.0.0.1:PORT/".
    std::smatch banner;  // refers into log
    std::string log;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      log = process_->stderrText();
      static const std::regex line("listening on (https?://127\\.0\\.0\\.1:([0-9]+))/[^\n]*\n");
      if (std::regex_search(log, banner, line)) break;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << log;
      process_->waitForOutput(Stream::Stderr, "\x01", 50ms);  // reads what arrives meanwhile
    }
    baseURL_ = banner[1].str();
    port_ = static_cast<std::uint16_t>(std::stoi(banner[2].str()));
  }

  // SIGTERM, and the hub's own shutdown; its output is kept (output()).
  ProcessResult stop() {
    ProcessResult result = process_->terminate();
    earlier_ += result.Stdout + result.Stderr;
    process_.reset();
    return result;
  }

  const std::string& baseURL() const { return baseURL_; }
  std::uint16_t port() const { return port_; }
  ChildProcess& process() { return *process_; }
  // Everything the hub wrote so far, on both streams, in all its runs.
  std::string output() const {
    return process_ ? earlier_ + process_->stdoutText() + process_->stderrText() : earlier_;
  }

 private:
  TempDir data_;
  std::vector<std::string> serveArgs_;
  std::unique_ptr<ChildProcess> process_;
  std::string baseURL_;
  std::uint16_t port_ = 0;
  std::string earlier_;
};

// Hub nodes of one cluster on loopback: one PostgreSQL database and one key
// for all, each node on a port chosen in advance, which its node address
// names. Leases run 2 s, so that a killed node soon counts as dead.
class HubNodes {
 public:
  HubNodes(std::size_t count, const std::string& database)
      : database_(database), url_(sharedPostgresServer().createDatabase(database)) {
    const auto key = keys_.path() / "cluster.key";
    writeFileForTest(key, "k2V0LWZvci10ZXN0cy1vbmx5LW5vdC1hLXJlYWwta2V5\n");
    std::filesystem::permissions(key, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint16_t port = freeLoopbackPort();
      nodes_.push_back(std::make_unique<HubProcess>(
          std::vector<std::string>{"--database=" + url_, "--node-address=http://127.0.0.1:" + std::to_string(port),
                                   "--cluster-key=" + key.string(), "--node-lease=2"},
          port));
    }
  }

  HubProcess& operator[](std::size_t i) { return *nodes_.at(i); }
  std::size_t size() const { return nodes_.size(); }
  const std::string& databaseURL() const { return url_; }
  const std::string& database() const { return database_; }
  std::vector<std::uint16_t> ports() const {
    std::vector<std::uint16_t> out;
    for (const auto& n : nodes_) out.push_back(n->port());
    return out;
  }

  // The one node whose links the directory lists for the machine, waiting
  // until there is exactly one; nothing when there is none in time.
  std::optional<std::size_t> nodeLinking(const std::string& machineID, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
      const std::string addresses = sharedPostgresServer().query(
          database_, "SELECT DISTINCT n.address FROM agent_links l JOIN nodes n ON n.id = l.node_id "
                     "WHERE l.machine_id = '" + machineID + "'");
      for (std::size_t i = 0; i < nodes_.size(); ++i) {
        if (addresses == "http://127.0.0.1:" + std::to_string(nodes_[i]->port()) + "\n") return i;
      }
      std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
  }

  void addUser(const std::string& name, const std::string& password) const {
    auto added = nodes_.front()->run({"user", "add", "--database=" + url_, name}, password + "\n");
    ASSERT_EQ(added.ExitCode, 0) << added.Stderr;
  }
  void startAll() {
    for (auto& n : nodes_) ASSERT_NO_FATAL_FAILURE(n->start());
  }
  // Everything every node wrote, each under its name.
  std::string output() const {
    std::string out;
    for (std::size_t i = 0; i < nodes_.size(); ++i) out += "--- node " + std::to_string(i) + ":\n" + nodes_[i]->output();
    return out;
  }

 private:
  std::string database_;
  std::string url_;
  TempDir keys_;
  std::vector<std::unique_ptr<HubProcess>> nodes_;
};

// Makes an installation (APPDATA) use another backend address: the same
// machine's credentials, through another hub node or a front.
inline void setBackendURL(const std::string& appData, const std::string& backendURL) {
  const auto file = std::filesystem::path(appData) / "tarnwick" / "agent.json";
  boost::system::error_code ec;
  auto config = boost::json::parse(readFileForTest(file), ec);
  ASSERT_FALSE(ec) << ec.message();
  config.as_object()["backendUrl"] = backendURL;
  writeFileForTest(file, boost::json::serialize(config));
}

// A copy of an installation, using another backend address.
inline void copyInstallation(const std::string& from, const std::string& to, const std::string& backendURL) {
  std::filesystem::copy(from, to, std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
  setBackendURL(to, backendURL);
}

// The two ways the hub runs in the end-to-end tests: one hub, or three
// nodes on one PostgreSQL database with clients on another node than the
// agent's link.
enum class Layout { OneNode, Cluster };

inline std::string layoutName(const ::testing::TestParamInfo<Layout>& info) {
  return info.param == Layout::OneNode ? "OneNode" : "ThreeNodes";
}

// A database name for the running test.
inline std::string databaseName() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name;
  for (char c : std::string(info->name())) {
    name += std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c)) : '_';
  }
  return name.substr(0, 60);
}

struct JsonReply {
  int Status = 0;
  net::HeaderList Headers;
  boost::json::value Body;
  std::string Text;
};

// One request to the hub, JSON in and out; a bearer token when given.
inline JsonReply hubRequest(const std::string& method, const std::string& url, const std::string& body = "",
                            const std::string& bearer = "",
                            std::vector<std::pair<std::string, std::string>> headers = {}) {
  // The trust store is read when a client is made: one client for each
  // SSL_CERT_FILE a test sets.
  static std::map<std::string, std::shared_ptr<net::HttpClient>> clients;
  const char* trusted = std::getenv("SSL_CERT_FILE");
  auto& client = clients[trusted != nullptr ? trusted : ""];
  if (!client) client = net::newHttpClient(std::chrono::seconds(15));
  net::HttpRequest request;
  request.Method = method;
  request.URL = url;
  request.Body = body;
  request.BodyLimit = 1 << 20;
  if (!body.empty()) request.Headers.emplace_back("Content-Type", "application/json");
  if (!bearer.empty()) request.Headers.emplace_back("Authorization", "Bearer " + bearer);
  for (auto& h : headers) request.Headers.push_back(std::move(h));
  auto reply = runToEnd(client->send(std::move(request)));
  JsonReply out;
  if (!reply) {
    ADD_FAILURE() << method << " " << url << ": " << reply.error().message();
    return out;
  }
  out.Status = reply->Status;
  out.Headers = reply->Headers;
  out.Text = reply->Body;
  boost::system::error_code ec;
  out.Body = boost::json::parse(reply->Body, ec);
  return out;
}

// The text value of a key of a JSON object, or "".
inline std::string jsonText(const boost::json::value& v, std::string_view key) {
  if (!v.is_object()) return {};
  auto* found = v.as_object().if_contains(key);
  return found && found->is_string() ? std::string(found->as_string().c_str()) : std::string();
}

// Signs in and returns the browser session token.
inline std::string signIn(const HubProcess& hub, const std::string& user, const std::string& password) {
  auto reply = hubRequest("POST", hub.baseURL() + "/api/login",
                          R"({"username":")" + user + R"(","password":")" + password + R"("})");
  EXPECT_EQ(reply.Status, 200) << reply.Text;
  return jsonText(reply.Body, "sessionToken");
}

// Runs "tarnwick login" against the hub, approves its code as the account
// and waits for the login to end; returns the login's result.
inline ProcessResult pairMachine(const HubProcess& hub, const std::string& appData, const std::string& token,
                          const std::string& name) {
  ProcessOptions options;
  options.Env = {{"APPDATA", appData}, {"TARNWICK_BACKEND_URL", hub.baseURL()}};
  ChildProcess login({tarnwickBinary(), "login"}, options);
  EXPECT_TRUE(login.waitForOutput(Stream::Stdout, "Waiting for confirmation", 15s)) << login.stderrText();
  std::smatch code;
  const std::string shown = login.stdoutText();
  EXPECT_TRUE(std::regex_search(shown, code, std::regex("\u2502       ([B-Z]{4}-[B-Z]{4})\n"))) << shown;
  if (code.empty()) return login.wait(1s);

  // The approval page first shows which device asks.
  auto pending = hubRequest("GET", hub.baseURL() + "/api/devices/pending?code=" + code[1].str(), "", token);
  EXPECT_EQ(pending.Status, 200) << pending.Text;
  EXPECT_FALSE(jsonText(pending.Body, "machineName").empty()) << pending.Text;
  EXPECT_EQ(jsonText(pending.Body, "address"), "127.0.0.1");

  // Typed in lower case and without the dash: still the same code.
  std::string typed = code[1].str();
  typed.erase(4, 1);
  for (char& c : typed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto approved = hubRequest("POST", hub.baseURL() + "/api/devices/approve",
                             R"({"userCode":")" + typed + R"(","name":")" + name + R"("})", token);
  EXPECT_EQ(approved.Status, 200) << approved.Text;
  EXPECT_FALSE(jsonText(approved.Body, "machineId").empty());
  return login.wait(30s);
}

// A machine paired through the agent's routes as "tarnwick login" pairs
// one, without the agent: its id and agent token.
// Starts the hub with the account "alice" (password "alice-password-1") and signs her in:
// token is her session token.
inline void startWithAlice(HubProcess& hub, std::string& token) {
  ASSERT_NO_FATAL_FAILURE(hub.addUser("alice", "alice-password-1"));
  ASSERT_NO_FATAL_FAILURE(hub.start());
  token = signIn(hub, "alice", "alice-password-1");
  ASSERT_FALSE(token.empty());
}

struct PairedMachine {
  std::string ID;
  std::string AgentToken;
  std::string ControllerToken;  // what "tarnwick attach" uses
};

inline PairedMachine pairThroughAPI(const HubProcess& hub, const std::string& token, const std::string& name) {
  auto init = hubRequest("POST", hub.baseURL() + "/devices/init", R"({"machineName":"box","os":"linux"})");
  EXPECT_EQ(init.Status, 200) << init.Text;
  auto approved = hubRequest("POST", hub.baseURL() + "/api/devices/approve",
                             R"({"userCode":")" + jsonText(init.Body, "userCode") + R"(","name":")" + name + R"("})",
                             token);
  EXPECT_EQ(approved.Status, 200) << approved.Text;
  auto poll = hubRequest("POST", hub.baseURL() + "/devices/poll",
                         R"({"deviceCode":")" + jsonText(init.Body, "deviceCode") + R"("})");
  EXPECT_EQ(jsonText(poll.Body, "status"), "ok") << poll.Text;
  return {jsonText(poll.Body, "machineId"), jsonText(poll.Body, "agentToken"), jsonText(poll.Body, "sessionToken")};
}

// How often piece occurs in text.
inline std::size_t occurrences(const std::string& text, const std::string& piece) {
  std::size_t n = 0;
  for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

// Polls done() until it holds or the time is up; its last answer.
template <class Done>
bool waitFor(Done done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Polls "/machines" until the account's only machine is online and has been
// seen; its entry as last listed (check "online" for the outcome).
inline boost::json::object onlineMachine(const HubProcess& hub, const std::string& token,
                                         std::chrono::milliseconds timeout = 15s) {
  boost::json::object machine;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto list = hubRequest("GET", hub.baseURL() + "/machines", "", token);
    EXPECT_EQ(list.Status, 200) << list.Text;
    const auto* machines = list.Body.is_object() ? list.Body.as_object().if_contains("machines") : nullptr;
    if (machines == nullptr || !machines->is_array() || machines->as_array().size() != 1) {
      ADD_FAILURE() << "want one machine: " << list.Text;
      return machine;
    }
    machine = machines->as_array()[0].as_object();
    const auto* online = machine.if_contains("online");
    if (online != nullptr && online->is_bool() && online->as_bool() && machine.contains("lastSeenAt")) return machine;
    if (std::chrono::steady_clock::now() > deadline) return machine;
    std::this_thread::sleep_for(50ms);
  }
}

// Fails the test for each secret value (by its name) found in a log.
inline void expectNoSecretsIn(const std::string& log, const std::vector<std::pair<std::string, std::string>>& secrets) {
  for (const auto& [name, value] : secrets) {
    ASSERT_FALSE(value.empty()) << name << " is empty: nothing to look for";
    EXPECT_EQ(log.find(value), std::string::npos) << "the " << name << " reached the hub's output:\n" << log;
  }
}

// The secrets "tarnwick login" saved in an installation's agent.json, by
// their keys: the agent token, the controller token and the pairing secret.
inline std::vector<std::pair<std::string, std::string>> savedSecrets(const std::string& appData) {
  boost::system::error_code ec;
  auto config = boost::json::parse(readFileForTest(std::filesystem::path(appData) / "tarnwick" / "agent.json"), ec);
  EXPECT_FALSE(ec) << "agent.json: " << ec.message();
  std::vector<std::pair<std::string, std::string>> out;
  for (const char* key : {"agentToken", "sessionToken", "pairingSecret"}) out.emplace_back(key, jsonText(config, key));
  return out;
}

}  // namespace tarnwick::testing
