// The hub against strangers, each attack run against the real hub: another
// site's page signing a visitor in, bells sent into the hub's own network,
// relayed clients outliving the credential that opened them, and a
// machine's controller token used as the whole account.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "common/agent_process.hpp"
#include "common/ws_client.hpp"
#include "hub/hub_support.hpp"
#include "hub/web_push_service.hpp"
#include "net/websocket.hpp"
#include "support/base64.hpp"

namespace tarnwick::testing {
namespace {

const std::string kPassword = "correct horse battery";

// A request with exactly the headers given (hubRequest adds a JSON type).
JsonReply rawRequest(const std::string& method, const std::string& url, const std::string& body,
                     net::HeaderList headers) {
  static auto client = net::newHttpClient(std::chrono::seconds(15));
  net::HttpRequest request;
  request.Method = method;
  request.URL = url;
  request.Body = body;
  request.Headers = std::move(headers);
  auto reply = runToEnd(client->send(std::move(request)));
  JsonReply out;
  if (!reply) {
    ADD_FAILURE() << method << " " << url << ": " << reply.error().message();
    return out;
  }
  out.Status = reply->Status;
  out.Headers = reply->Headers;
  out.Text = reply->Body;
  return out;
}

bool hasHeader(const JsonReply& reply, std::string_view name) {
  return std::ranges::any_of(reply.Headers, [&](const auto& h) { return h.first == name; });
}

TEST(HubStrangers, OtherSitesAndBodiesThatAreNotJsonAreRefused) {
  HubProcess hub;
  ASSERT_NO_FATAL_FAILURE(hub.addUser("alice", kPassword));
  ASSERT_NO_FATAL_FAILURE(hub.start());
  const std::string token = signIn(hub, "alice", kPassword);
  ASSERT_FALSE(token.empty());

  struct Route {
    const char* method;
    const char* path;
    std::string body;
    std::string bearer;
    int allowed;
  } routes[] = {
      {"POST", "/api/login", R"({"username":"alice","password":")" + kPassword + R"("})", "", 200},
      {"PUT", "/api/account/webhook", R"({"url":""})", token, 200},
      {"POST", "/devices/init", R"({"machineName":"box"})", "", 200},
  };
  const std::string json = "application/json";
  struct Case {
    const char* what;
    net::HeaderList headers;
    int status;  // 0: the route's own answer
  } cases[] = {
      {"another site's page", {{"Content-Type", json}, {"Origin", "https://evil.example"}}, 403},
      {"a sandboxed page", {{"Content-Type", json}, {"Origin", "null"}}, 403},
      {"the hub's host on another port", {{"Content-Type", json}, {"Origin", "http://127.0.0.1:1"}}, 403},
      {"another site's form, text/plain", {{"Content-Type", "text/plain"}}, 415},
      {"another site's form, urlencoded", {{"Content-Type", "application/x-www-form-urlencoded"}}, 415},
      {"a body without a type", {}, 415},
      {"the hub's own page", {{"Content-Type", "application/json; charset=utf-8"}, {"Origin", hub.baseURL()}}, 0},
      {"a program (no Origin)", {{"Content-Type", "Application/JSON"}}, 0},
  };
  for (const Route& route : routes) {
    for (const Case& c : cases) {
      net::HeaderList headers = c.headers;
      if (!route.bearer.empty()) headers.emplace_back("Authorization", "Bearer " + route.bearer);
      auto reply = rawRequest(route.method, hub.baseURL() + route.path, route.body, headers);
      const int want = c.status != 0 ? c.status : route.allowed;
      EXPECT_EQ(reply.Status, want) << route.path << ", " << c.what << ": " << reply.Text;
      if (want != 200) {
        EXPECT_FALSE(hasHeader(reply, "Set-Cookie")) << route.path << ", " << c.what;
      }
    }
  }
}

// Webhooks and push endpoints that lead into the hub's network, in every
// spelling: refused when set, whatever the switch for loopback says about
// loopback.
TEST(HubStrangers, DeliveriesIntoTheHubsNetworkAreRefused) {
  struct Target {
    const char* host;
    bool loopback;  // allowed with --deliver-to-loopback
  } targets[] = {
      {"127.0.0.1", true},
      {"127.1.2.3", true},
      {"0177.0.0.1", true},         // octal
      {"2130706433", true},         // one number
      {"0x7f.0.0.1", true},         // hexadecimal
      {"127.1", true},              // short form
      {"localhost", true},          // a name that leads to loopback
      {"[::1]", true},
      {"[::ffff:127.0.0.1]", true},  // IPv4-mapped
      {"[::ffff:7f00:1]", true},
      {"0.0.0.0", false},
      {"[::]", false},
      {"10.0.0.1", false},
      {"172.16.5.4", false},
      {"192.168.1.1", false},
      {"100.64.0.1", false},        // carrier-grade NAT
      {"169.254.169.254", false},   // cloud metadata
      {"[fe80::1]", false},
      {"[fd00::1]", false},         // unique-local
      {"[ff02::1]", false},         // multicast
      {"224.0.0.1", false},
      {"[::ffff:10.0.0.1]", false},
      {"[::ffff:a9fe:a9fe]", false},
      {"[64:ff9b::a9fe:a9fe]", false},  // NAT64 of the metadata address
      {"[2002:7f00:1::1]", false},      // 6to4 of loopback
  };
  const Bytes p256dh = [] {
    Bytes key(65, 1);
    key[0] = 0x04;
    return key;
  }();
  const std::string keys = R"(,"keys":{"p256dh":")" + base64Encode(p256dh, Base64Alphabet::URLSafe, Base64Padding::Unpadded) +
                           R"(","auth":")" + base64Encode(Bytes(16, 2), Base64Alphabet::URLSafe, Base64Padding::Unpadded) +
                           R"("}})";

  for (bool loopbackAllowed : {false, true}) {
    HubProcess hub(loopbackAllowed ? std::vector<std::string>{"--deliver-to-loopback"} : std::vector<std::string>{});
    ASSERT_NO_FATAL_FAILURE(hub.addUser("alice", kPassword));
    ASSERT_NO_FATAL_FAILURE(hub.start());
    const std::string token = signIn(hub, "alice", kPassword);
    for (const Target& target : targets) {
      const int want = loopbackAllowed && target.loopback ? 200 : 400;
      const std::string host = target.host;
      auto hook = hubRequest("PUT", hub.baseURL() + "/api/account/webhook",
                             R"({"url":"http://)" + host + R"(:8080/hook"})", token);
      EXPECT_EQ(hook.Status, want) << "webhook at " << host << (loopbackAllowed ? " (loopback allowed)" : "") << ": "
                                   << hook.Text;
      auto push = hubRequest("POST", hub.baseURL() + "/api/push/subscriptions",
                             R"({"endpoint":"https://)" + host + R"(/push/x")" + keys, token);
      EXPECT_EQ(push.Status, want == 200 ? 201 : 400)
          << "push endpoint at " << host << (loopbackAllowed ? " (loopback allowed)" : "") << ": " << push.Text;
    }
    EXPECT_EQ(hubRequest("PUT", hub.baseURL() + "/api/account/webhook",
                         R"({"url":"https://metadata.google.internal/computeMetadata/v1/"})", token)
                  .Status,
              400);
  }
}

// A webhook set while loopback was allowed is checked again at each bell:
// without the switch, nothing is sent there.
TEST(HubStrangers, DeliveriesAreCheckedAgainWhenTheBellRings) {
  HubProcess hub({"--deliver-to-loopback"});
  ASSERT_NO_FATAL_FAILURE(hub.addUser("alice", kPassword));
  ASSERT_NO_FATAL_FAILURE(hub.start());
  std::string token = signIn(hub, "alice", kPassword);
  const PairedMachine machine = pairThroughAPI(hub, token, "office");
  WebPushService service;
  service.backend().reply("/hook", FakeReply::json(200, ""));
  ASSERT_EQ(hubRequest("PUT", hub.baseURL() + "/api/account/webhook", R"({"url":")" + service.origin() + R"(/hook"})",
                       token)
                .Status,
            200);
  const std::string bell = R"({"machineId":")" + machine.ID + R"(","sessionName":"build"})";
  auto ring = [&] {
    EXPECT_EQ(hubRequest("POST", hub.baseURL() + "/notifications/push", bell, machine.AgentToken).Status, 202);
  };
  ring();
  ASSERT_TRUE(service.backend().waitForRequests("/hook", 1, 10s));  // the switch lets it through

  hub.stop();
  hub.setServeArgs({});
  ASSERT_NO_FATAL_FAILURE(hub.start());
  ring();
  EXPECT_TRUE(hub.process().waitForOutput(Stream::Stderr, "refused: 127.0.0.1 leads to 127.0.0.1", 10s))
      << hub.output();
  EXPECT_EQ(service.backend().requestsTo("/hook").size(), 1u);
}

// An account with the agent of machine "office" linked to the first node,
// clients reaching the second, and revocations made at the third (one hub
// in the one-node layout).
class HubRevocation : public ::testing::TestWithParam<Layout> {
 protected:
  void SetUp() override {
    if (GetParam() == Layout::Cluster) {
      nodes = std::make_unique<HubNodes>(3, databaseName());
      ASSERT_NO_FATAL_FAILURE(nodes->addUser("alice", kPassword));
      ASSERT_NO_FATAL_FAILURE(nodes->startAll());
    } else {
      single = std::make_unique<HubProcess>();
      ASSERT_NO_FATAL_FAILURE(single->addUser("alice", kPassword));
      ASSERT_NO_FATAL_FAILURE(single->start());
    }
    browser = signIn(node(0), "alice", kPassword);
    ASSERT_FALSE(browser.empty());
    auto login = pairMachine(node(0), appData.path().string(), browser, "office");
    ASSERT_EQ(login.ExitCode, 0) << login.Stdout << login.Stderr;
    agent = std::make_unique<AgentProcess>(AgentOptions().env("APPDATA", appData.path().string()));
    ASSERT_TRUE(agent->waitForLog("[relay] connected to ws://", 15s)) << agent->log();
    const boost::json::value office = onlineMachine(node(0), browser);
    officeID = jsonText(office, "id");
    auto secret = base64Decode(jsonText(office, "pairingSecret"));
    ASSERT_TRUE(secret);
    officeSecret = *secret;
  }
  void TearDown() override { agent.reset(); }

  HubProcess& node(std::size_t i) { return nodes ? (*nodes)[i] : *single; }
  std::string output() { return nodes ? nodes->output() : single->output(); }
  // A hub command beside the running hub(s), on their store.
  ProcessResult command(std::vector<std::string> words, const std::string& input = "") {
    if (nodes) words.insert(words.begin() + 2, "--database=" + nodes->databaseURL());
    return node(0).run(std::move(words), input);
  }

  // A terminal on "office" opened at the second node with a bearer token,
  // retried while the agent's next link is on its way.
  std::unique_ptr<WsTestClient> terminal(const std::string& bearer) {
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    for (;;) {
      int status = 0;
      auto client = WsTestClient::connect(
          node(1).port(), ClientOptions().path("/client/ws/" + officeID).header("Authorization", "Bearer " + bearer),
          &status);
      if (client) {
        EXPECT_TRUE((*client)->authenticate(officeSecret));
        EXPECT_TRUE((*client)->openSession(80, 24));
        return std::move(*client);
      }
      if (status != 502 || std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << client.error().message() << " (HTTP " << status << ")";
        return nullptr;
      }
      std::this_thread::sleep_for(50ms);
    }
  }

  std::unique_ptr<HubProcess> single;
  std::unique_ptr<HubNodes> nodes;
  TempDir appData;
  std::unique_ptr<AgentProcess> agent;
  std::string browser;
  std::string officeID;
  Bytes officeSecret;
};

INSTANTIATE_TEST_SUITE_P(Layouts, HubRevocation, ::testing::Values(Layout::OneNode, Layout::Cluster), layoutName);

// A client opened with a machine's controller token (as "tarnwick attach"
// opens one) ends at once with each way of taking that token away.
TEST_P(HubRevocation, ABearerClientIsCutByEachRevocation) {
  struct Case {
    const char* what;
    std::function<void(const PairedMachine&)> revoke;
  } cases[] = {
      {"its token signs out",
       [&](const PairedMachine& laptop) {
         EXPECT_EQ(hubRequest("POST", node(2).baseURL() + "/api/logout", "", laptop.ControllerToken).Status, 200);
       }},
      {"its token is revoked on the page",
       [&](const PairedMachine& laptop) {
         auto list = hubRequest("GET", node(2).baseURL() + "/api/tokens", "", browser);
         ASSERT_EQ(list.Status, 200) << list.Text;
         std::string id;
         for (const auto& t : list.Body.at("tokens").as_array()) {
           if (jsonText(t, "machineId") == laptop.ID) id = jsonText(t, "id");
         }
         ASSERT_FALSE(id.empty()) << list.Text;
         EXPECT_EQ(hubRequest("DELETE", node(2).baseURL() + "/api/tokens/" + id, "", browser).Status, 200);
       }},
      {"its machine is removed",
       [&](const PairedMachine& laptop) {
         EXPECT_EQ(hubRequest("DELETE", node(2).baseURL() + "/api/machines/" + laptop.ID, "", browser).Status, 200);
       }},
      {"the password changes",
       [&](const PairedMachine&) {
         auto changed = command({"user", "password", "alice"}, kPassword + " anew\n");
         ASSERT_EQ(changed.ExitCode, 0) << changed.Stderr;
         browser = signIn(node(0), "alice", kPassword + " anew");
       }},
      {"the account is removed",
       [&](const PairedMachine&) {
         auto removed = command({"user", "remove", "alice"});
         ASSERT_EQ(removed.ExitCode, 0) << removed.Stderr;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The token of another machine of the account ("laptop"), which reaches
    // "office" as attach does.
    const PairedMachine laptop = pairThroughAPI(node(0), browser, "laptop");
    ASSERT_FALSE(laptop.ControllerToken.empty());
    auto client = terminal(laptop.ControllerToken);
    ASSERT_TRUE(client);
    ASSERT_NO_FATAL_FAILURE(c.revoke(laptop));
    EXPECT_TRUE(client->waitForEnd(5s)) << output();
    EXPECT_EQ(client->peerCloseStatus(), std::optional<std::uint16_t>(kClosePolicyViolation));
    EXPECT_EQ(hubRequest("GET", node(1).baseURL() + "/machines", "", laptop.ControllerToken).Status, 401);
  }
}

// A machine's controller token lists and reaches the account's machines,
// is listed with its machine and last use, cannot change the account, and
// dies with the password.
TEST(HubControllerTokens, ListedLimitedAndEndedByAPasswordChange) {
  HubProcess hub;
  ASSERT_NO_FATAL_FAILURE(hub.addUser("alice", kPassword));
  ASSERT_NO_FATAL_FAILURE(hub.start());
  const std::string browser = signIn(hub, "alice", kPassword);
  const PairedMachine laptop = pairThroughAPI(hub, browser, "laptop");
  const PairedMachine office = pairThroughAPI(hub, browser, "office");
  const std::string base = hub.baseURL();

  auto tokens = [&] {
    auto list = hubRequest("GET", base + "/api/tokens", "", browser);
    EXPECT_EQ(list.Status, 200) << list.Text;
    return list.Body.at("tokens").as_array();
  };
  auto entryOf = [&](const boost::json::array& list, const std::string& machineID) {
    for (const auto& t : list) {
      if (jsonText(t, "machineId") == machineID) return t.as_object();
    }
    return boost::json::object();
  };
  auto before = tokens();
  ASSERT_EQ(before.size(), 2u);
  EXPECT_EQ(jsonText(entryOf(before, laptop.ID), "machineName"), "laptop");
  EXPECT_FALSE(entryOf(before, laptop.ID).contains("lastUsedAt"));

  // What attach does with it.
  EXPECT_EQ(hubRequest("GET", base + "/machines", "", laptop.ControllerToken).Status, 200);
  EXPECT_FALSE(jsonText(entryOf(tokens(), laptop.ID), "lastUsedAt").empty());
  EXPECT_FALSE(entryOf(tokens(), office.ID).contains("lastUsedAt"));

  // What it cannot do: change the account.
  struct Refused {
    const char* method;
    std::string path;
    std::string body;
  } refused[] = {
      {"PUT", "/api/account/webhook", R"({"url":""})"},
      {"POST", "/api/devices/approve", R"({"userCode":"BCDF-GHJK"})"},
      {"GET", "/api/devices/pending?code=BCDF-GHJK", ""},
      {"PATCH", "/api/machines/" + office.ID, R"({"name":"mine"})"},
      {"DELETE", "/api/machines/" + office.ID, ""},
      {"DELETE", "/api/tokens/" + jsonText(entryOf(before, office.ID), "id"), ""},
      {"POST", "/api/push/subscriptions", R"({"endpoint":"https://push.example/x"})"},
  };
  for (const auto& r : refused) {
    EXPECT_EQ(hubRequest(r.method, base + r.path, r.body, laptop.ControllerToken).Status, 403) << r.method << " " << r.path;
  }
  EXPECT_EQ(tokens().size(), 2u);

  auto changed = hub.run({"user", "password", "alice"}, kPassword + " anew\n");
  ASSERT_EQ(changed.ExitCode, 0) << changed.Stderr;
  for (const auto* token : {&laptop.ControllerToken, &office.ControllerToken}) {
    EXPECT_EQ(hubRequest("GET", base + "/machines", "", *token).Status, 401);
  }
  const std::string again = signIn(hub, "alice", kPassword + " anew");
  EXPECT_EQ(hubRequest("GET", base + "/api/tokens", "", again).Text, R"({"tokens":[]})");
  // The machines stay, and their agents keep their own tokens.
  auto list = hubRequest("GET", base + "/machines", "", again);
  EXPECT_EQ(list.Body.at("machines").as_array().size(), 2u) << list.Text;
  EXPECT_EQ(hubRequest("POST", base + "/machines/" + office.ID + "/heartbeat", "{}", office.AgentToken).Status, 200);
}

}  // namespace
}  // namespace tarnwick::testing
