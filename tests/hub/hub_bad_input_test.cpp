// What the real hub does with requests that are too big, too slow, or that
// guess at user codes: each is answered or cut off by its limit, and the
// hub goes on serving everyone else.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <string>
#include <thread>

#include "common/ws_client.hpp"
#include "hub/hub_support.hpp"

namespace tarnwick::testing {
namespace {

namespace asio = boost::asio;

// The status of an HTTP answer's first line, or 0 when there was none.
int statusOf(const std::string& answer) {
  if (answer.rfind("HTTP/1.1 ", 0) != 0 || answer.size() < 12) return 0;
  return std::stoi(answer.substr(9, 3));
}

TEST(HubBadInput, OversizeRequestsAreAnsweredWithTheirStatus) {
  HubProcess hub;
  ASSERT_NO_FATAL_FAILURE(hub.start());
  // Each request is the connection's last, so that every answer ends it.
  const std::string host = "Host: 127.0.0.1:" + std::to_string(hub.port()) + "\r\nConnection: close\r\n";
  auto post = [&](const std::string& path, const std::string& body) {
    return "POST " + path + " HTTP/1.1\r\n" + host + "Content-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  auto chunked = [&](const std::string& path, std::size_t chunks, std::size_t size) {
    std::string request = "POST " + path + " HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n";
    char line[16];
    std::snprintf(line, sizeof line, "%zx\r\n", size);
    for (std::size_t i = 0; i < chunks; ++i) request += line + std::string(size, 'a') + "\r\n";
    return request + "0\r\n\r\n";
  };
  auto padded = [&](std::size_t headerBytes) {
    return "GET /api/account HTTP/1.1\r\n" + host + "X-Pad: " + std::string(headerBytes, 'p') + "\r\n\r\n";
  };
  struct Case {
    const char* What;
    std::string Request;
    int Status;
  };
  const Case cases[] = {
      // Up to the limits the routes answer (not signed in; not a JSON
      // object).
      {"headers just under 16 KiB", padded(15 << 10), 401},
      {"a body of 64 KiB", post("/devices/poll", std::string(64 << 10, ' ')), 400},
      // Beyond them the listener does, and closes the connection; the
      // answer reaches a client that is still sending.
      {"headers over 16 KiB", padded(17 << 10), 431},
      {"a body over 64 KiB", post("/devices/poll", std::string((64 << 10) + 1, ' ')), 413},
      {"a 1 MiB body", post("/api/login", std::string(1 << 20, ' ')), 413},
      {"a chunked body over 64 KiB", chunked("/devices/poll", 17, 4096), 413},
  };
  for (const Case& c : cases) {
    const std::string answer = rawExchange(hub.port(), c.Request, 10s);
    EXPECT_EQ(statusOf(answer), c.Status) << c.What << ": " << answer.substr(0, 200);
    if (c.Status >= 413) {
      EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << c.What;
    }
  }
  EXPECT_EQ(hubRequest("GET", hub.baseURL() + "/api/push/key").Status, 200);
}

// Takes the hub's whole request limit, 10 s, which is fixed.
TEST(HubBadInput, RequestSentByteByByteIsCutOffAtTheTenSecondLimit) {
  HubProcess hub;
  ASSERT_NO_FATAL_FAILURE(hub.start());
  asio::io_context context;
  asio::ip::tcp::socket socket(context);
  socket.connect({asio::ip::make_address_v4("127.0.0.1"), hub.port()});
  socket.non_blocking(true);
  // A request that would take a minute at this pace.
  const std::string request = "GET /api/account HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(240, 's');
  const auto started = std::chrono::steady_clock::now();
  std::string answer;
  bool closed = false;
  for (std::size_t i = 0; i < request.size() && !closed; ++i) {
    if (std::chrono::steady_clock::now() - started > 20s) break;
    boost::system::error_code ec;
    asio::write(socket, asio::buffer(&request[i], 1), ec);
    if (ec) closed = true;
    std::this_thread::sleep_for(250ms);
    char buffer[1024];
    std::size_t n = socket.read_some(asio::buffer(buffer), ec);
    answer.append(buffer, n);
    if (ec && ec != asio::error::would_block) closed = true;
  }
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(closed) << "still open after " << std::chrono::duration_cast<std::chrono::seconds>(took).count() << "s";
  // Cut by the limit on the whole request, not by an idle timer that each
  // byte would restart.
  EXPECT_GE(took, 9s);
  EXPECT_LT(took, 15s);
  EXPECT_TRUE(answer.empty() || statusOf(answer) == 408) << answer;
  // Everyone else is served meanwhile and afterwards.
  EXPECT_EQ(hubRequest("GET", hub.baseURL() + "/api/push/key").Status, 200);
}

TEST(HubBadInput, UserCodeGuessingIsHeldBackForTheAccountAndTheAddress) {
  HubProcess hub;
  ASSERT_NO_FATAL_FAILURE(hub.addUser("alice", "alice-password-1"));
  ASSERT_NO_FATAL_FAILURE(hub.addUser("bob", "bob-password-12"));
  ASSERT_NO_FATAL_FAILURE(hub.start());
  const std::string alice = signIn(hub, "alice", "alice-password-1");
  const std::string bob = signIn(hub, "bob", "bob-password-12");
  // A real code waits for approval meanwhile.
  auto init = hubRequest("POST", hub.baseURL() + "/devices/init", R"({"machineName":"box","os":"linux"})");
  ASSERT_EQ(init.Status, 200) << init.Text;
  const std::string realCode = jsonText(init.Body, "userCode");
  auto guess = [&](const std::string& token, const std::string& code) {
    return hubRequest("GET", hub.baseURL() + "/api/devices/pending?code=" + code, "", token);
  };
  auto approve = [&](const std::string& token, const std::string& code) {
    return hubRequest("POST", hub.baseURL() + "/api/devices/approve", R"({"userCode":")" + code + R"("})", token);
  };

  // Five wrong guesses are free; the sixth starts a wait of one second,
  // the seventh (after it) one of two.
  const char* wrong[] = {"BBBB-BBBB", "BBBB-BBBC", "not-a-code", "BBBB-BBBD", "BBBB-BBBF", "BBBB-BBBG"};
  for (const char* code : wrong) EXPECT_EQ(guess(alice, code).Status, 404) << code;
  auto held = guess(alice, "BBBB-BBBH");
  ASSERT_EQ(held.Status, 429) << held.Text;
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(approve(alice, "BBBB-BBBJ").Status, 404);
  held = approve(alice, "BBBB-BBBK");
  ASSERT_EQ(held.Status, 429) << held.Text;
  std::string retryAfter;
  for (const auto& [name, value] : held.Headers) {
    if (name == "Retry-After" || name == "retry-after") retryAfter = value;
  }
  EXPECT_EQ(retryAfter, "2");

  // While held back, even the right code is refused, for the account and
  // for any other account from the same address.
  EXPECT_EQ(approve(alice, realCode).Status, 429);
  EXPECT_EQ(guess(bob, realCode).Status, 429);
  // Afterwards the code, untouched by the guessing, is approved.
  std::this_thread::sleep_for(2100ms);
  auto approved = approve(alice, realCode);
  EXPECT_EQ(approved.Status, 200) << approved.Text;
}

}  // namespace
}  // namespace tarnwick::testing
