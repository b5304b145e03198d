// The backend client's own rules against the fake backend: bodies cut at
// the limit, binary bodies and reply headers, the whole-request time limit,
// and the WebSocket dial through the relay routes.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "backend/client.hpp"
#include "common/fake_backend.hpp"
#include "common/io_run.hpp"
#include "net/http_client.hpp"

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;

TEST(BackendClient, BodiesAreCutAtTheLimit) {
  FakeBackend backend;
  backend.reply("/big", FakeReply::json(200, std::string(3 << 20, 'y')));
  auto client = net::newHttpClient(5s);
  for (std::size_t limit : {std::size_t{0}, kReplyLimit, kMachineListLimit}) {
    net::HttpRequest request;
    request.URL = backend.baseURL() + "/big";
    request.BodyLimit = limit;
    auto reply = runIo(client->send(request));
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->Status, 200);
    EXPECT_EQ(reply->Body, std::string(limit, 'y'));
    EXPECT_FALSE(reply->BodyError);
  }
}

// Bodies are bytes, not text (Web Push sends ciphertext), and the reply's
// header fields come back for callers that need one (Retry-After).
TEST(BackendClient, BinaryBodiesAndReplyHeadersPassUnchanged) {
  FakeBackend backend;
  FakeReply slowDown = FakeReply::json(429, "");
  slowDown.Headers = {{"Retry-After", "120"}};
  backend.reply("/bytes", slowDown);
  std::string bytes;
  for (int i = 0; i < 512; ++i) bytes.push_back(static_cast<char>(i % 256));
  net::HttpRequest request;
  request.Method = "POST";
  request.URL = backend.baseURL() + "/bytes";
  request.Body = bytes;
  auto client = net::newHttpClient(5s);
  auto reply = runIo(client->send(request));
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->Status, 429);
  EXPECT_EQ(reply->header("retry-after"), "120");
  EXPECT_EQ(reply->header("Content-Type"), "application/json");
  EXPECT_EQ(reply->header("X-Absent"), std::nullopt);
  ASSERT_EQ(backend.requestsTo("/bytes").size(), 1u);
  EXPECT_EQ(backend.requestsTo("/bytes")[0].Body, bytes);
}

TEST(BackendClient, TheLimitCoversTheWholeExchange) {
  FakeBackend backend;
  FakeReply slow = FakeReply::json(200, "late");
  slow.Delay = 2s;
  backend.reply("/slow", slow);
  backend.reply("/cut", [] {
    FakeReply r = FakeReply::json(200, std::string(1000, 'z'));
    r.CloseMidBody = true;
    return r;
  }());
  auto client = net::newHttpClient(300ms);
  net::HttpRequest request;
  request.URL = backend.baseURL() + "/slow";
  auto started = std::chrono::steady_clock::now();
  auto reply = runIo(client->send(request));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message(), "GET " + request.URL + ": timeout after 300ms awaiting the reply");

  request.URL = backend.baseURL() + "/cut";
  reply = runIo(client->send(request));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Body, std::string(500, 'z'));
  EXPECT_TRUE(reply->BodyError);

  for (std::string bad : {"ftp://x/", "http://", "relative/path", "http://a b/"}) {
    request.URL = bad;
    reply = runIo(client->send(request));
    ASSERT_FALSE(reply) << bad;
    EXPECT_TRUE(reply.error().is(net::invalidRequestURL())) << reply.error().message();
  }
}

TEST(BackendClient, WebSocketURLs) {
  EXPECT_EQ(webSocketBaseURL("https://api.example"), "wss://api.example");
  EXPECT_EQ(webSocketBaseURL("http://127.0.0.1:5"), "ws://127.0.0.1:5");
  EXPECT_EQ(webSocketBaseURL("example.org"), "example.org");
}

// An agent and a client dialled through the fake backend's relay routes
// exchange messages unchanged; refusals report their HTTP status.
asio::awaitable<void> closeAndCount(std::shared_ptr<WebSocketConnection> connection, int& done) {
  co_await connection->close(kClosePolicyViolation, "revoked", 1s);
  ++done;
}

// Two closes of one connection at once (a revocation can reach a client by
// two ways): one closing handshake, both calls return.
TEST(BackendClient, TwoClosesAtOnceSendOneCloseFrame) {
  FakeBackend backend;
  backend.deafenAgents(true);
  auto client = net::newHttpClient(5s);
  auto agent = runIo(client->dialWebSocket(webSocketBaseURL(backend.baseURL()) + "/agent/ws",
                                           {{"Authorization", "Bearer a"}, {"X-Machine-ID", "m-1"}}));
  ASSERT_TRUE(agent.Connection) << agent.Connection.error().message();
  auto connection = *agent.Connection;
  int ended = 0;
  for (int i = 0; i < 2; ++i) {
    asio::co_spawn(ioContext(), closeAndCount(connection, ended), asio::detached);
  }
  runIoUntil([&] { return ended == 2; }, 10s);
  auto frames = clientFrames(backend.agentBytes());
  ASSERT_EQ(frames.size(), 1u) << backend.agentBytes().size() << " bytes from the agent";
  EXPECT_EQ(frames[0].first, 0x8);
  EXPECT_EQ(frames[0].second, std::string("\x03\xf0", 2) + "revoked");
}

TEST(BackendClient, WebSocketDialThroughTheRelayRoutes) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    FakeBackend backend(FakeBackendOptions{tls, {"localhost"}});
    if (tls) ::setenv("SSL_CERT_FILE", backend.authorityFile().c_str(), 1);
    auto client = net::newHttpClient(5s);
    if (tls) ::unsetenv("SSL_CERT_FILE");
    std::string base = webSocketBaseURL(backend.baseURL());

    auto offline = runIo(client->dialWebSocket(base + "/client/ws/m-1", {{"Authorization", "Bearer s"}}));
    EXPECT_FALSE(offline.Connection);
    EXPECT_EQ(offline.HTTPStatus, 502);

    backend.offerAgentLinks("8");
    auto agent = runIo(client->dialWebSocket(base + "/agent/ws", {{"Authorization", "Bearer a"}, {"X-Machine-ID", "m-1"}}));
    ASSERT_TRUE(agent.Connection) << agent.Connection.error().message();
    runIoUntil([&] { return backend.connectedAgents() == 1; }, 5s);
    auto phone = runIo(client->dialWebSocket(base + "/client/ws/m-1", {{"Authorization", "Bearer s"}}));
    ASSERT_TRUE(phone.Connection) << phone.Connection.error().message();
    // The answer's header fields come with the connection.
    EXPECT_EQ(agent.header("x-tarnwick-links"), "8");
    EXPECT_EQ(agent.header("Upgrade"), "websocket");
    EXPECT_EQ(phone.header("X-Tarnwick-Links"), std::nullopt);

    auto& a = *agent.Connection;
    auto& p = *phone.Connection;
    std::string binary("\x00\x01\xff", 3);
    ASSERT_TRUE(runIo(p->write(MessageKind::Text, asBytes("{\"type\":\"auth\"}"), 5s)));
    auto atAgent = runIo(a->read());
    ASSERT_TRUE(atAgent);
    EXPECT_EQ(atAgent->Kind, MessageKind::Text);
    EXPECT_EQ(atAgent->Data, "{\"type\":\"auth\"}");
    ASSERT_TRUE(runIo(a->write(MessageKind::Binary, asBytes(binary), 5s)));
    auto atPhone = runIo(p->read());
    ASSERT_TRUE(atPhone);
    EXPECT_EQ(atPhone->Kind, MessageKind::Binary);
    EXPECT_EQ(atPhone->Data, binary);

    auto requests = backend.requestsTo("/agent/ws");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("X-Machine-ID"), "m-1");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer a");

    // The phone leaving ends the agent's relay connection too.
    runIo(p->close(kCloseNormal, "", 5s));
    EXPECT_FALSE(runIo(a->read()));

    backend.refuseWebSocket("/agent/ws", 401);
    auto refused = runIo(client->dialWebSocket(base + "/agent/ws", {{"X-Machine-ID", "m-1"}}));
    EXPECT_FALSE(refused.Connection);
    EXPECT_EQ(refused.HTTPStatus, 401);
    EXPECT_EQ(refused.header("Content-Type"), "text/plain");
  }
}

}  // namespace
}  // namespace tarnwick::testing
