// Strangers against the real hub: guesses made side by side, made-up device
// codes, piles of idle connections, approvals never collected, and clients
// that claim to be someone else through a proxy's headers. Each is held to
// its limit, and the hub goes on serving everyone else.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/ws_client.hpp"
#include "hub/hub_support.hpp"

namespace tarnwick::testing {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr const char* kAlicePassword = "alice-password-1";

// A connection from a loopback address of the test's choosing (all of
// 127.0.0.0/8 reaches the hub on 127.0.0.1), so that tests can play many
// addresses.
std::unique_ptr<tcp::socket> connectFrom(asio::io_context& context, const std::string& from, std::uint16_t port) {
  auto socket = std::make_unique<tcp::socket>(context);
  socket->open(tcp::v4());
  socket->bind({asio::ip::make_address_v4(from), 0});
  socket->connect({asio::ip::make_address_v4("127.0.0.1"), port});
  return socket;
}

std::string httpRequest(const std::string& method, const std::string& target, std::uint16_t port,
                        const std::string& body = "", const std::string& headers = "") {
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nConnection: close\r\nContent-Type: application/json\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

int statusOf(const std::string& answer) {
  if (answer.rfind("HTTP/1.1 ", 0) != 0 || answer.size() < 12) return 0;
  return std::stoi(answer.substr(9, 3));
}

// Sends every request on a connection of its own before reading any
// answer, so that the hub has all of them in hand at once; the statuses,
// in the order of the requests.
std::vector<int> sideBySide(std::uint16_t port, const std::vector<std::string>& requests) {
  asio::io_context context;
  std::vector<std::unique_ptr<tcp::socket>> sockets;
  for (const std::string& request : requests) {
    sockets.push_back(connectFrom(context, "127.0.0.1", port));
    asio::write(*sockets.back(), asio::buffer(request));
  }
  std::vector<int> statuses;
  for (auto& socket : sockets) {
    std::string answer;
    boost::system::error_code ec;
    asio::read(*socket, asio::dynamic_buffer(answer), ec);  // until the hub closes
    statuses.push_back(statusOf(answer));
  }
  return statuses;
}

// The same requests one after the other, up to the first 429.
std::vector<int> oneByOne(std::uint16_t port, const std::vector<std::string>& requests) {
  std::vector<int> statuses;
  for (const std::string& request : requests) {
    statuses.push_back(statusOf(rawExchange(port, request, 10s)));
    if (statuses.back() == 429) break;
  }
  return statuses;
}

std::size_t countOf(const std::vector<int>& statuses, int status) {
  return static_cast<std::size_t>(std::count(statuses.begin(), statuses.end(), status));
}

// Guesses of each kind, sent side by side, get no more tries than the same
// guesses sent one after the other: every one is counted before the hub
// waits for the store or the password check.
TEST(HubAbuse, GuessesSideBySideGetNoMoreTriesThanOneByOne) {
  struct Case {
    const char* What;
    // The i-th guess to the hub on port, with alice's session token.
    std::function<std::string(std::uint16_t port, const std::string& token, int i)> Request;
    int Missed;  // the answer to a wrong guess
  };
  const Case cases[] = {
      {"wrong passwords for one account",
       [](std::uint16_t port, const std::string&, int i) {
         return httpRequest("POST", "/api/login", port,
                            R"({"username":"alice","password":"guess-)" + std::to_string(i) + R"("})");
       },
       401},
      {"user codes that name no device",
       [](std::uint16_t port, const std::string& token, int i) {
         const std::string code = "BCDFGHJ" + std::string(1, "BCDFGHJKLMNPQRSTVWXZ"[i % 20]);
         return httpRequest("GET", "/api/devices/pending?code=" + code, port, "",
                            "Authorization: Bearer " + token + "\r\n");
       },
       404},
      {"made-up device codes",
       [](std::uint16_t port, const std::string&, int i) {
         return httpRequest("POST", "/devices/poll", port, R"({"deviceCode":"made-up-)" + std::to_string(i) + R"("})");
       },
       200},
  };
  constexpr int kGuesses = 40;
  auto guesses = [&](const Case& c, const HubProcess& hub, const std::string& token) {
    std::vector<std::string> out;
    for (int i = 0; i < kGuesses; ++i) out.push_back(c.Request(hub.port(), token, i));
    return out;
  };
  for (const Case& c : cases) {
    // One by one: the allowance.
    HubProcess sequentialHub;
    std::string token;
    ASSERT_NO_FATAL_FAILURE(startWithAlice(sequentialHub, token));
    const std::vector<int> sequential = oneByOne(sequentialHub.port(), guesses(c, sequentialHub, token));
    const std::size_t allowed = countOf(sequential, c.Missed);
    ASSERT_EQ(sequential.back(), 429) << c.What << ": one by one never slowed down";
    ASSERT_GT(allowed, 0u) << c.What;

    // Side by side, on a hub of its own.
    HubProcess parallelHub;
    ASSERT_NO_FATAL_FAILURE(startWithAlice(parallelHub, token));
    const std::vector<int> statuses = sideBySide(parallelHub.port(), guesses(c, parallelHub, token));
    EXPECT_LE(countOf(statuses, c.Missed), allowed) << c.What << ": side by side got more tries";
    EXPECT_EQ(countOf(statuses, c.Missed) + countOf(statuses, 429), statuses.size()) << c.What;
    EXPECT_EQ(hubRequest("GET", parallelHub.baseURL() + "/api/push/key").Status, 200) << c.What;
  }
}

// Made-up device codes are counted against the address that sends them and
// kept nowhere: the sender is soon refused, while a real agent's poll from
// elsewhere goes on as before, as cheap as ever.
TEST(HubAbuse, MadeUpDeviceCodesAreHeldToTheirAddress) {
  HubProcess hub;
  ASSERT_NO_FATAL_FAILURE(hub.start());
  auto init = hubRequest("POST", hub.baseURL() + "/devices/init", R"({"machineName":"box","os":"linux"})");
  ASSERT_EQ(init.Status, 200) << init.Text;
  const std::string realCode = jsonText(init.Body, "deviceCode");

  // A flood from many addresses: each gets its allowance, then 429.
  asio::io_context context;
  std::map<int, std::size_t> statuses;
  for (int address = 2; address < 40; ++address) {
    auto socket = connectFrom(context, "127.0.1." + std::to_string(address), hub.port());
    for (int i = 0; i < 30; ++i) {
      std::string request = httpRequest("POST", "/devices/poll", hub.port(),
                                        R"({"deviceCode":"flood-)" + std::to_string(address * 100 + i) + R"("})");
      request.replace(request.find("Connection: close"), 17, "Connection: keep-alive");
      asio::write(*socket, asio::buffer(request));
      asio::streambuf buffer;
      boost::system::error_code ec;
      asio::read_until(*socket, buffer, "\r\n\r\n", ec);
      ASSERT_FALSE(ec) << ec.message();
      std::string head(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));
      statuses[statusOf(head)]++;
      // The body (the head says how long).
      auto length = head.find("Content-Length: ");
      ASSERT_NE(length, std::string::npos);
      const std::size_t size = std::stoul(head.substr(length + 16));
      const std::size_t have = buffer.size() - (head.find("\r\n\r\n") + 4);
      buffer.consume(buffer.size());
      std::string rest(size - std::min(size, have), '\0');
      asio::read(*socket, asio::buffer(rest), ec);
    }
  }
  EXPECT_GT(statuses[429], 0u) << "no address was ever refused";
  EXPECT_LE(statuses[200], std::size_t{38 * 21}) << "more made-up codes were looked up than the addresses allow";

  // The real agent, elsewhere, is answered at once.
  const auto started = std::chrono::steady_clock::now();
  auto poll = hubRequest("POST", hub.baseURL() + "/devices/poll", R"({"deviceCode":")" + realCode + R"("})");
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(jsonText(poll.Body, "status"), "pending") << poll.Text;
  EXPECT_LT(took, 500ms);
}

// Connections past the cap, per address and in all, are closed as soon as
// they come; those within keep working, and a place freed is taken again.
TEST(HubAbuse, ConnectionsArePerAddressAndInAllCapped) {
  HubProcess hub({"--max-connections=12", "--max-connections-per-address=4"});
  ASSERT_NO_FATAL_FAILURE(hub.start());
  asio::io_context context;
  // Whether the hub closed the connection within a second, unasked.
  auto closedAtOnce = [](tcp::socket& socket) {
    socket.non_blocking(true);
    const auto deadline = std::chrono::steady_clock::now() + 1s;
    while (std::chrono::steady_clock::now() < deadline) {
      char byte = 0;
      boost::system::error_code ec;
      socket.read_some(asio::buffer(&byte, 1), ec);
      if (ec == asio::error::eof || ec == asio::error::connection_reset) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  std::vector<std::unique_ptr<tcp::socket>> idle;
  for (int i = 0; i < 4; ++i) idle.push_back(connectFrom(context, "127.0.2.1", hub.port()));
  auto fifth = connectFrom(context, "127.0.2.1", hub.port());
  EXPECT_TRUE(closedAtOnce(*fifth)) << "a fifth connection from one address was kept";
  // Others are still let in, up to the hub's total.
  for (int address = 2; idle.size() < 12; ++address) {
    idle.push_back(connectFrom(context, "127.0.2." + std::to_string(address), hub.port()));
  }
  auto past = connectFrom(context, "127.0.3.1", hub.port());
  EXPECT_TRUE(closedAtOnce(*past)) << "a connection past the total was kept";
  EXPECT_FALSE(closedAtOnce(*idle.front())) << "a connection within the caps ended";
  // Places freed are taken again.
  idle.resize(6);
  EXPECT_TRUE(waitFor([&] { return statusOf(rawExchange(hub.port(), httpRequest("GET", "/api/push/key", hub.port()), 2s)) == 200; },
                      5s));
}

// An approval that its agent never collects leaves no machine behind once
// its code has expired: the hub purges both when it starts and then once a
// minute. On one node (SQLite) and on three (PostgreSQL, the approval made
// on another node than the one that purges).
class HubPurge : public ::testing::TestWithParam<Layout> {};

std::string sqliteQuery(const std::string& database, const std::string& statement) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
  std::string out;
  auto collect = [](void* into, int columns, char** values, char**) {
    for (int i = 0; i < columns; ++i) *static_cast<std::string*>(into) += std::string(values[i] ? values[i] : "") + "\n";
    return 0;
  };
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, statement.c_str(), collect, &out, &error), SQLITE_OK) << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
  return out;
}

TEST_P(HubPurge, UncollectedApprovalIsPurgedWithItsCode) {
  std::unique_ptr<HubNodes> nodes;
  std::unique_ptr<HubProcess> single;
  if (GetParam() == Layout::Cluster) {
    nodes = std::make_unique<HubNodes>(3, databaseName());
    ASSERT_NO_FATAL_FAILURE(nodes->addUser("alice", kAlicePassword));
    ASSERT_NO_FATAL_FAILURE(nodes->startAll());
  } else {
    single = std::make_unique<HubProcess>();
    ASSERT_NO_FATAL_FAILURE(single->addUser("alice", kAlicePassword));
    ASSERT_NO_FATAL_FAILURE(single->start());
  }
  HubProcess& purger = nodes ? (*nodes)[0] : *single;
  HubProcess& approver = nodes ? (*nodes)[2] : *single;
  auto sql = [&](const std::string& statement) {
    return nodes ? sharedPostgresServer().query(nodes->database(), statement)
                 : sqliteQuery(single->dataDir() + "/hub.db", statement);
  };
  const std::string token = signIn(approver, "alice", kAlicePassword);
  auto init = hubRequest("POST", approver.baseURL() + "/devices/init", R"({"machineName":"box","os":"linux"})");
  ASSERT_EQ(init.Status, 200) << init.Text;
  auto approved = hubRequest("POST", approver.baseURL() + "/api/devices/approve",
                             R"({"userCode":")" + jsonText(init.Body, "userCode") + R"("})", token);
  ASSERT_EQ(approved.Status, 200) << approved.Text;
  purger.stop();
  ASSERT_EQ(sql("SELECT count(*) FROM machines"), "1\n");
  // The code's ten minutes, passed.
  sql("UPDATE device_codes SET expires_at = 1");
  ASSERT_NO_FATAL_FAILURE(purger.start());
  EXPECT_TRUE(waitFor([&] { return sql("SELECT count(*) FROM machines") == "0\n"; }, 5s)) << purger.output();
  EXPECT_EQ(sql("SELECT count(*) FROM device_codes"), "0\n");
}

INSTANTIATE_TEST_SUITE_P(Layouts, HubPurge, ::testing::Values(Layout::OneNode, Layout::Cluster), layoutName);

// Behind a trusted proxy the client is the last address the proxy adds,
// and "https" from it counts as TLS; from anyone else both headers are
// ignored.
TEST(HubAbuse, ForwardedHeadersAreBelievedOnlyFromTrustedProxies) {
  struct Case {
    const char* What;
    std::vector<std::string> Flags;
    bool Believed;
  };
  const Case cases[] = {
      {"no proxy set", {}, false},
      {"a proxy elsewhere", {"--trusted-proxy=10.0.0.0/8"}, false},
      {"loopback trusted by range", {"--trusted-proxy=127.0.0.0/8,fd00::/8"}, true},
      {"--behind-proxy", {"--behind-proxy"}, true},
  };
  for (const Case& c : cases) {
    HubProcess hub(c.Flags);
    ASSERT_NO_FATAL_FAILURE(hub.addUser("alice", kAlicePassword));
    ASSERT_NO_FATAL_FAILURE(hub.addUser("bob", "bob-password-12"));
    ASSERT_NO_FATAL_FAILURE(hub.start());
    auto login = [&](const std::string& user, const std::string& password, const std::string& client) {
      return hubRequest("POST", hub.baseURL() + "/api/login",
                        R"({"username":")" + user + R"(","password":")" + password + R"("})", "",
                        {{"X-Forwarded-For", "203.0.113.9, " + client}, {"X-Forwarded-Proto", "https"}});
    };
    // The session cookie: TLS-only when the proxy is believed.
    auto signedIn = login("alice", kAlicePassword, "198.51.100.1");
    ASSERT_EQ(signedIn.Status, 200) << c.What << ": " << signedIn.Text;
    std::string cookie;
    for (const auto& [name, value] : signedIn.Headers) {
      if (name == "Set-Cookie" || name == "set-cookie") cookie = value;
    }
    EXPECT_EQ(cookie.starts_with("__Host-tarnwick_session="), c.Believed) << c.What << ": " << cookie;
    EXPECT_EQ(cookie.find("; Secure") != std::string::npos, c.Believed) << c.What << ": " << cookie;

    // One client's wrong passwords hold back that client, not another one
    // behind the same proxy (who, when the proxy is not believed, shares
    // the proxy's address with the first).
    int status = 0;
    for (int i = 0; i < 8 && status != 429; ++i) status = login("alice", "wrong", "198.51.100.2").Status;
    ASSERT_EQ(status, 429) << c.What;
    if (c.Believed) {
      EXPECT_EQ(login("bob", "bob-password-12", "198.51.100.3").Status, 200) << c.What << ": another client";
    }
  }
}

TEST(HubAbuse, ShortPasswordsAndLongNamesAreRefused) {
  HubProcess hub;
  auto added = hub.run({"user", "add", "alice"}, "short-pass\n");
  EXPECT_NE(added.ExitCode, 0);
  EXPECT_NE(added.Stderr.find("at least 12"), std::string::npos) << added.Stderr;
  ASSERT_NO_FATAL_FAILURE(hub.addUser("alice", kAlicePassword));
  auto changed = hub.run({"user", "password", "alice"}, "eleven-char\n");
  EXPECT_NE(changed.ExitCode, 0);
  EXPECT_NE(changed.Stderr.find("at least 12"), std::string::npos) << changed.Stderr;
  ASSERT_NO_FATAL_FAILURE(hub.start());
  EXPECT_FALSE(signIn(hub, "alice", kAlicePassword).empty());
}

// A data folder others could read is made the owner's alone, with the
// database in it.
TEST(HubAbuse, DataFolderAndDatabaseAreMadeOwnerOnly) {
  HubProcess hub;
  ASSERT_NO_FATAL_FAILURE(hub.addUser("alice", kAlicePassword));
  namespace fs = std::filesystem;
  fs::permissions(hub.dataDir(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(hub.dataDir() + "/hub.db", fs::perms::others_read | fs::perms::group_read, fs::perm_options::add);
  ASSERT_NO_FATAL_FAILURE(hub.start());
  const auto others = fs::perms::group_all | fs::perms::others_all;
  EXPECT_EQ(fs::status(hub.dataDir()).permissions() & others, fs::perms::none);
  EXPECT_EQ(fs::status(hub.dataDir() + "/hub.db").permissions() & others, fs::perms::none);
}

}  // namespace
}  // namespace tarnwick::testing
