// Authentication and the rules before it, against the real agent.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "e2e/e2e_support.hpp"
#include "pairing/pairing.hpp"

namespace tarnwick::testing {
namespace {

std::int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Sends one "auth" and expects "authFail" whose reason matches, then the
// connection's end.
void expectRefused(const AgentProcess& agent, const AuthPayload& request, const std::string& reasonPattern) {
  auto client = mustConnect(agent);
  ASSERT_TRUE(client->send(kTypeAuth, request));
  auto refused = client->expect<AuthFailPayload>(kTypeAuthFail);
  ASSERT_TRUE(refused) << refused.error().message();
  EXPECT_TRUE(std::regex_match(refused->Reason, std::regex(reasonPattern))) << refused->Reason;
  EXPECT_TRUE(client->waitForEnd(5s)) << "the agent keeps a refused connection open";
}

TEST(Auth, AcceptedProofGetsAuthOkAndServerInfo) {
  AgentProcess agent;
  auto client = mustConnect(agent);
  auto request = makeAuthPayload(agent.secret(), "phone-1");
  ASSERT_TRUE(request);
  ASSERT_TRUE(client->send(kTypeAuth, *request));
  auto ok = client->expect<AuthOkPayload>(kTypeAuthOk);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->ServerVersion, "0.1.4");
  EXPECT_EQ(client->lastText(), R"({"type":"authOk","payload":{"serverVersion":"0.1.4"}})");
  auto info = client->expect<ServerInfoPayload>(kTypeServerInfo);
  ASSERT_TRUE(info) << info.error().message() << agent.log();
  EXPECT_EQ(info->OS, "linux");
  EXPECT_EQ(info->Version, "0.1.4");
  EXPECT_EQ(info->Host, hostname());
  ASSERT_TRUE(info->DefaultShell.has_value());
  EXPECT_FALSE(info->DefaultShell->empty());

  // A second successful auth on the same connection is answered again.
  ASSERT_TRUE(client->authenticate(agent.secret()));
  expectPongNext(*client);
}

TEST(Auth, EachRefusalReasonClosesTheConnection) {
  AgentProcess agent;
  Bytes secret = agent.secret();
  Bytes wrongSecret(32, 7);

  AuthPayload notBase64 = makeAuthPayload(secret, "d", "n1", now());
  notBase64.HMAC = "not base64!";
  expectRefused(agent, notBase64, "hmac not base64");

  // The proof without its trailing "=" is not the padded form.
  AuthPayload unpadded = makeAuthPayload(secret, "d", "n2", now());
  unpadded.HMAC.pop_back();
  expectRefused(agent, unpadded, "hmac not base64");

  expectRefused(agent, makeAuthPayload(wrongSecret, "d", "n3", now()), "hmac mismatch");
  // The MAC is checked before the clock.
  expectRefused(agent, makeAuthPayload(wrongSecret, "d", "n4", now() - 3600), "hmac mismatch");
  expectRefused(agent, makeAuthPayload(secret, "d", "n5", now() - 100), R"(timestamp drift (99|100|101)s exceeds 30s)");
  expectRefused(agent, makeAuthPayload(secret, "d", "n6", now() + 100), R"(timestamp drift (99|100|101)s exceeds 30s)");
  expectRefused(agent, AuthPayload{}, "hmac mismatch");  // empty proof decodes to no bytes
}

TEST(Auth, ReplayedNonceIsRefusedWhicheverDeviceSendsIt) {
  AgentProcess agent;
  Bytes secret = agent.secret();
  auto request = makeAuthPayload(secret, "phone", "same-nonce", now());
  {
    auto client = mustConnect(agent);
    ASSERT_TRUE(client->send(kTypeAuth, request));
    ASSERT_TRUE(client->expectType(kTypeAuthOk));
  }
  expectRefused(agent, request, "nonce replayed within drift window");
  expectRefused(agent, makeAuthPayload(secret, "tablet", "same-nonce", now()), "nonce replayed within drift window");
}

TEST(Auth, RefusedAuthOnAnAuthenticatedConnectionStillCloses) {
  AgentProcess agent;
  auto client = mustAuthenticate(agent);
  auto id = mustOpen(*client);
  AuthPayload bad = makeAuthPayload(Bytes(32, 1), "d", "again", now());
  ASSERT_TRUE(client->send(kTypeAuth, bad));
  ASSERT_TRUE(client->expectType(kTypeAuthFail));
  EXPECT_TRUE(client->waitForEnd(5s));
  // The session was detached, not closed: another connection resumes it.
  auto other = mustAuthenticate(agent);
  ASSERT_TRUE(other->send(kTypeAttach, AttachPayload{id, 0}));
  auto opened = other->expect<SessionOpenedPayload>(kTypeSessionOpened);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->SessionID, id);
}

TEST(Auth, RulesBeforeAuthentication) {
  AgentProcess agent;
  auto client = mustConnect(agent);
  expectPongNext(*client);

  struct Case {
    std::string_view type;
    std::string payload;
  };
  const Case needAuth[] = {
      {kTypeAttach, R"({"sessionId":1,"lastSeqAcked":0})"},
      {kTypeOpenSession, R"({"cols":80,"rows":24})"},
      {kTypeTmuxAttach, R"({"name":"x","cols":80,"rows":24})"},
      {kTypeTmuxCreate, R"({"name":"x","cols":80,"rows":24})"},
      {kTypeTmuxList, ""},
      {kTypeTmuxKill, R"({"name":"x"})"},
      {kTypeTmuxRename, R"({"oldName":"x","newName":"y"})"},
  };
  for (const auto& c : needAuth) {
    std::string text = "{\"type\":\"" + std::string(c.type) + "\"";
    if (!c.payload.empty()) text += ",\"payload\":" + c.payload;
    text += "}";
    ASSERT_TRUE(client->sendText(text));
    expectError(*client, "not authenticated");
  }

  // An unknown type is answered whether or not the client is authenticated.
  ASSERT_TRUE(client->sendText(R"({"type":"detach"})"));
  expectError(*client, R"(unsupported message type "detach" (agent may need updating))");

  // "resize" and input frames get no answer and have no effect.
  ASSERT_TRUE(client->sendText(R"({"type":"resize","payload":{"sessionId":1,"cols":10,"rows":10}})"));
  ASSERT_TRUE(client->sendInput(1, "echo hi\n"));
  expectPongNext(*client);
}

TEST(Auth, InputBeforeAuthenticationDoesNotReachASession) {
  AgentProcess agent;
  auto owner = mustAuthenticate(agent);
  auto id = mustOpen(*owner);
  auto stranger = mustConnect(agent);
  ASSERT_TRUE(stranger->sendInput(id, "echo intruder$((40+2))\n"));
  expectPongNext(*stranger);
  // The owner's shell still works and never ran the stranger's command.
  ASSERT_TRUE(owner->sendInput(id, "echo owner$((1+1))\n"));
  ASSERT_TRUE(owner->waitForOutput(id, "owner2", 10s));
  EXPECT_EQ(owner->output(id).Data.find("intruder42"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::testing
