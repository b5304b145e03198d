// Bell pushes through the real hub: subscriptions made through its API, a
// bell rung by the real agent or posted with a machine's agent token, and
// Web Push services on loopback that check what arrives as a push service
// and a browser would.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "attach/attach_support.hpp"
#include "common/agent_process.hpp"
#include "common/environment.hpp"
#include "hub/hub_support.hpp"
#include "hub/store/store.hpp"
#include "hub/web_push_service.hpp"

namespace tarnwick::testing {
namespace {

std::string bellBody(const PairedMachine& machine, const std::string& session) {
  return R"({"machineId":")" + machine.ID + R"(","sessionName":")" + session + R"("})";
}

JsonReply subscribe(const HubProcess& hub, const std::string& token, const std::string& body) {
  return hubRequest("POST", hub.baseURL() + "/api/push/subscriptions", body, token);
}

TEST(HubPush, BellFromTheAgentReachesTheBrowserAndTheWebhook) {
  HubProcess hub({"--push-contact=mailto:ops@example.com", "--deliver-to-loopback"});
  ASSERT_NO_FATAL_FAILURE(hub.addUser("alice", "alice-password-1"));
  ASSERT_NO_FATAL_FAILURE(hub.start());
  const std::string token = signIn(hub, "alice", "alice-password-1");
  TempDir appData;
  auto login = pairMachine(hub, appData.path().string(), token, "office");
  ASSERT_EQ(login.ExitCode, 0) << login.Stdout << login.Stderr;
  auto list = hubRequest("GET", hub.baseURL() + "/machines", "", token);
  const std::string machineID = jsonText(list.Body.as_object().at("machines").as_array().at(0), "id");

  WebPushService service;
  PushDevice phone = service.subscribe("phone");
  ASSERT_EQ(subscribe(hub, token, phone.subscriptionJSON()).Status, 201);
  service.backend().reply("/hook", FakeReply::json(200, ""));
  ASSERT_EQ(hubRequest("PUT", hub.baseURL() + "/api/account/webhook",
                       R"({"url":")" + service.origin() + R"(/hook?secret=s3"})", token)
                .Status,
            200);
  auto key = hubRequest("GET", hub.baseURL() + "/api/push/key");  // no credentials needed
  ASSERT_EQ(key.Status, 200) << key.Text;

  // A shell in an attach session rings the bell.
  AgentProcess agent(AgentOptions().env("APPDATA", appData.path().string()));
  ASSERT_TRUE(agent.waitForLog("[relay] connected to ws://", 15s)) << agent.log();
  ScopedEnv env({{"APPDATA", appData.path().string()}});
  AttachRun attach({"office"});
  ASSERT_TRUE(attach.terminal().waitFor("attached to \"office\"", 15s)) << attach.terminal().output();
  attach.terminal().type("printf 'ding\\a'\r");
  ASSERT_TRUE(service.waitFor(phone, 1)) << agent.log();
  attach.terminal().type("\r~.");
  EXPECT_EQ(attach.status(), 0) << attach.terminal().output();

  auto messages = service.received(phone);
  ASSERT_FALSE(messages.empty());
  auto payload = boost::json::parse(messages[0].Text);
  EXPECT_EQ(jsonText(payload, "machineId"), machineID) << messages[0].Text;
  EXPECT_EQ(jsonText(payload, "machineName"), "office");
  EXPECT_EQ(jsonText(payload, "sessionName"), "");  // a shell session has no name
  // Signed with the key browsers subscribe with, naming the contact given.
  EXPECT_EQ(messages[0].VapidKey, jsonText(key.Body, "publicKey"));
  EXPECT_EQ(jsonText(vapidClaims(messages[0].Authorization), "sub"), "mailto:ops@example.com");

  ASSERT_TRUE(service.backend().waitForRequests("/hook", 1, 10s));
  auto hook = service.backend().requestsTo("/hook")[0];
  EXPECT_EQ(hook.header("Content-Type"), "application/json");
  EXPECT_EQ(boost::json::parse(hook.Body), payload);
}

// Three push services: one that says the subscription is gone, one that
// asks the hub to slow down for a few seconds, one that takes every message.
TEST(HubPush, PushServicesThatDropOrHoldBackAreHeeded) {
  HubProcess hub({"--deliver-to-loopback"});
  std::string token;
  ASSERT_NO_FATAL_FAILURE(startWithAlice(hub, token));
  const PairedMachine machine = pairThroughAPI(hub, token, "office");

  WebPushService goneService, busyService, fineService;
  FakeReply slowDown = FakeReply::json(429, "");
  slowDown.Headers = {{"Retry-After", "3"}};
  const PushDevice gone = goneService.subscribe("gone", FakeReply::json(410, ""));
  const PushDevice busy = busyService.subscribe("busy", slowDown);
  const PushDevice fine = fineService.subscribe("fine");
  for (const PushDevice* device : {&gone, &busy, &fine}) {
    ASSERT_EQ(subscribe(hub, token, device->subscriptionJSON()).Status, 201) << device->Endpoint;
  }
  auto ring = [&] {
    auto reply = hubRequest("POST", hub.baseURL() + "/notifications/push", bellBody(machine, "build"), machine.AgentToken);
    EXPECT_EQ(reply.Status, 202) << reply.Text;
  };

  // Subscriptions are served in the order they were made, so when the
  // last one has its message the others have had their turn.
  ring();
  ASSERT_TRUE(fineService.waitFor(fine, 1));
  ring();
  ASSERT_TRUE(fineService.waitFor(fine, 2));
  EXPECT_EQ(goneService.received(gone).size(), 1u) << "a gone subscription was sent to again";
  EXPECT_EQ(busyService.received(busy).size(), 1u) << "a service was sent to before its Retry-After";
  // Once the wait it asked for has passed, the busy service gets messages
  // again (its subscription was kept).
  std::this_thread::sleep_for(3500ms);
  ring();
  ASSERT_TRUE(fineService.waitFor(fine, 3));
  EXPECT_EQ(busyService.received(busy).size(), 2u);
  EXPECT_EQ(goneService.received(gone).size(), 1u);
  for (const auto& message : fineService.received(fine)) {
    EXPECT_EQ(jsonText(boost::json::parse(message.Text), "sessionName"), "build");
  }

  // The store keeps the two subscriptions that are not gone; the log names
  // the busy service by its origin alone.
  const ProcessResult stopped = hub.stop();
  auto store = hub::openSQLiteStore(hub.dataDir() + "/hub.db");
  ASSERT_TRUE(store) << store.error().message();
  auto user = (*store)->findUser("alice");
  ASSERT_TRUE(user && *user);
  auto kept = (*store)->pushSubscriptionsOf((*user)->ID);
  ASSERT_TRUE(kept);
  std::vector<std::string> endpoints;
  for (const auto& subscription : *kept) endpoints.push_back(subscription.Endpoint);
  EXPECT_EQ(endpoints, (std::vector<std::string>{busy.Endpoint, fine.Endpoint}));
  EXPECT_NE(stopped.Stderr.find(busyService.origin() + ": HTTP 429"), std::string::npos) << stopped.Stderr;
  EXPECT_EQ(stopped.Stderr.find("capability-"), std::string::npos) << "an endpoint's secret reached the log";
}

TEST(HubPush, BellsBeyondTheLimitOfAMachineAreRefused) {
  HubProcess hub;
  std::string token;
  ASSERT_NO_FATAL_FAILURE(startWithAlice(hub, token));
  const PairedMachine machine = pairThroughAPI(hub, token, "office");
  const PairedMachine other = pairThroughAPI(hub, token, "other");
  const std::string url = hub.baseURL() + "/notifications/push";

  EXPECT_EQ(hubRequest("POST", url, bellBody(machine, ""), other.AgentToken).Status, 401);
  int accepted = 0;
  JsonReply reply;
  for (int i = 0; i < 20; ++i) {
    reply = hubRequest("POST", url, bellBody(machine, ""), machine.AgentToken);
    if (reply.Status != 202) break;
    ++accepted;
  }
  EXPECT_EQ(accepted, 11);  // ten free; the eleventh passes and starts the first wait
  EXPECT_EQ(reply.Status, 429) << reply.Text;
  EXPECT_TRUE(std::ranges::any_of(reply.Headers, [](const auto& h) { return h.first == "Retry-After"; }));
  // The limit is the machine's own.
  EXPECT_EQ(hubRequest("POST", url, bellBody(other, ""), other.AgentToken).Status, 202);
}

TEST(HubPush, SubscriptionsAreCheckedAndBelongToTheirAccount) {
  HubProcess hub({"--deliver-to-loopback"});
  ASSERT_NO_FATAL_FAILURE(hub.addUser("alice", "alice-password-1"));
  ASSERT_NO_FATAL_FAILURE(hub.addUser("bob", "bob-password-12"));
  ASSERT_NO_FATAL_FAILURE(hub.start());
  const std::string alice = signIn(hub, "alice", "alice-password-1");
  const std::string bob = signIn(hub, "bob", "bob-password-12");
  WebPushService service;
  const PushDevice device = service.subscribe("phone");
  const std::string p256dh = jsonText(boost::json::parse(device.subscriptionJSON()).at("keys"), "p256dh");
  const std::string auth = jsonText(boost::json::parse(device.subscriptionJSON()).at("keys"), "auth");
  auto body = [](const std::string& endpoint, const std::string& key, const std::string& secret) {
    return R"({"endpoint":")" + endpoint + R"(","keys":{"p256dh":")" + key + R"(","auth":")" + secret + R"("}})";
  };

  struct Case {
    const char* what;
    std::string body;
  } refused[] = {
      {"plain http to another host", body("http://push.example.com/x", p256dh, auth)},
      {"not a URL", body("push.example.com/x", p256dh, auth)},
      {"another scheme", body("ftp://127.0.0.1/x", p256dh, auth)},
      {"p256dh too short", body(device.Endpoint, p256dh.substr(0, 43), auth)},
      {"auth too long", body(device.Endpoint, p256dh, auth + "AAAA")},
      {"keys not base64url", body(device.Endpoint, p256dh, "++++++++++++++++++++++")},
      {"no keys", R"({"endpoint":")" + device.Endpoint + R"("})"},
      {"not JSON", "endpoint"},
  };
  for (const auto& c : refused) EXPECT_EQ(subscribe(hub, alice, c.body).Status, 400) << c.what;

  EXPECT_EQ(subscribe(hub, "", device.subscriptionJSON()).Status, 401);
  // The session cookie alone, without the hub's own Origin, changes nothing.
  auto cookie = hubRequest("POST", hub.baseURL() + "/api/push/subscriptions", device.subscriptionJSON(), "",
                           {{"Cookie", "tarnwick_session=" + alice}});
  EXPECT_EQ(cookie.Status, 401);
  auto sameOrigin = hubRequest("POST", hub.baseURL() + "/api/push/subscriptions", device.subscriptionJSON(), "",
                               {{"Cookie", "tarnwick_session=" + alice}, {"Origin", hub.baseURL()}});
  EXPECT_EQ(sameOrigin.Status, 201) << sameOrigin.Text;
  // Bob cannot take alice's endpoint over (with his own keys or hers).
  EXPECT_EQ(subscribe(hub, bob, body(device.Endpoint, p256dh, auth)).Status, 409);
  EXPECT_EQ(subscribe(hub, bob, device.subscriptionJSON()).Status, 409);

  // Bob cannot remove alice's subscription; alice can, once.
  const std::string endpoint = R"({"endpoint":")" + device.Endpoint + R"("})";
  const std::string url = hub.baseURL() + "/api/push/subscriptions";
  EXPECT_EQ(hubRequest("DELETE", url, endpoint, bob).Status, 404);
  EXPECT_EQ(hubRequest("DELETE", url, endpoint, alice).Status, 200);
  EXPECT_EQ(hubRequest("DELETE", url, endpoint, alice).Status, 404);
}

TEST(HubPush, VapidKeyIsMadeOnceAndKeptAcrossRestarts) {
  HubProcess hub;
  ASSERT_NO_FATAL_FAILURE(hub.start());
  auto first = hubRequest("GET", hub.baseURL() + "/api/push/key");
  ASSERT_EQ(first.Status, 200);
  auto key = base64Decode(jsonText(first.Body, "publicKey"), Base64Alphabet::URLSafe, Base64Padding::Unpadded);
  ASSERT_TRUE(key) << first.Text;
  EXPECT_EQ(key->size(), 65u);
  EXPECT_EQ(key->front(), 0x04);  // uncompressed point
  hub.stop();
  ASSERT_NO_FATAL_FAILURE(hub.start());
  EXPECT_EQ(hubRequest("GET", hub.baseURL() + "/api/push/key").Body, first.Body);
}

TEST(HubPush, PushContactMustBeMailtoOrHttps) {
  HubProcess hub;
  for (const char* contact : {"admin@example.com", "http://example.com", "mailto:", ""}) {
    auto run = hub.run({"serve", "--listen=127.0.0.1:0", std::string("--push-contact=") + contact});
    EXPECT_EQ(run.ExitCode, 1) << contact;
    EXPECT_NE(run.Stderr.find("--push-contact must start with mailto: or https://"), std::string::npos) << run.Stderr;
  }
  // The help shows the default.
  auto help = hub.run({"serve", "--help"});
  EXPECT_NE((help.Stdout + help.Stderr).find("\"mailto:admin@localhost\""), std::string::npos)
      << help.Stdout << help.Stderr;
}

}  // namespace
}  // namespace tarnwick::testing
