// How the real agent reads what a client sends: envelopes without a type,
// lone surrogate escapes, and a captured login replayed with its separator
// shifted.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "e2e/e2e_support.hpp"
#include "pairing/pairing.hpp"
#include "support/base64.hpp"

namespace tarnwick::testing {
namespace {

std::int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(Envelope, MissingTypeIsAnUnsupportedEmptyType) {
  AgentProcess agent;
  auto client = mustConnect(agent);
  for (const std::string text : {R"({})", R"({"payload":{"cols":80}})", R"({"Payload":null,"x":1})"}) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(client->sendText(text));
    expectError(*client, "unsupported message type \"\" (agent may need updating)");
  }
  // Not a string is still malformed.
  ASSERT_TRUE(client->sendText(R"({"type":7})"));
  expectError(*client, "bad json");
  expectPongNext(*client);
}

TEST(Envelope, LoneSurrogateEscapesReadAsReplacementCharacters) {
  AgentProcess agent;
  auto client = mustConnect(agent);
  ASSERT_TRUE(client->sendText(R"({"type":"ping","payload":{"note":"\ud800"}})"));
  ASSERT_TRUE(client->expectType(kTypePong));
  ASSERT_TRUE(client->sendText(R"({"type":"x\udc00"})"));
  expectError(*client, "unsupported message type \"x\ufffd\" (agent may need updating)");

  // A device id with a lone surrogate: the agent reads U+FFFD, so a proof
  // made over U+FFFD passes.
  const Bytes secret = agent.secret();
  const AuthPayload proof = makeAuthPayload(secret, "dev\ufffd", "surrogate-nonce", now());
  ASSERT_TRUE(client->sendText(R"({"type":"auth","payload":{"deviceId":"dev\ud800","nonce":"surrogate-nonce",)"
                               R"("timestamp":)" +
                               std::to_string(proof.Timestamp) + R"(,"hmac":")" + proof.HMAC + R"("}})"));
  ASSERT_TRUE(client->expectType(kTypeAuthOk));
}

TEST(Envelope, LoginReplayedWithTheSeparatorShiftedIsRefused) {
  AgentProcess agent;
  const AuthPayload captured = makeAuthPayload(agent.secret(), "a|b", "c", now());
  {
    auto client = mustConnect(agent);
    ASSERT_TRUE(client->send(kTypeAuth, captured));
    ASSERT_TRUE(client->expectType(kTypeAuthOk));
  }
  auto client = mustConnect(agent);
  ASSERT_TRUE(client->send(kTypeAuth, AuthPayload{"a", "b|c", captured.Timestamp, captured.HMAC, std::nullopt}));
  auto refused = client->expect<AuthFailPayload>(kTypeAuthFail);
  ASSERT_TRUE(refused) << refused.error().message();
  EXPECT_EQ(refused->Reason, "nonce replayed within drift window");
  EXPECT_TRUE(client->waitForEnd(5s));
}

TEST(Envelope, LoneSurrogateInTheConfigurationKeepsBackendMode) {
  Bytes issued(32, 0x21);
  const std::string config = R"({"backendUrl":"http://127.0.0.1:9","machineId":"m-7","machineName":"Desk \ud800",)"
                             R"("agentToken":"t","pairingSecret":")" +
                             base64Encode(issued) + R"("})";
  AgentProcess agent(AgentOptions().file("tarnwick/agent.json", config));
  EXPECT_NE(agent.log().find("\u2502 secret: backend-issued (machine \"Desk \ufffd\")\n"), std::string::npos)
      << agent.log();
  EXPECT_TRUE(mustConnect(agent)->authenticate(issued));
}

}  // namespace
}  // namespace tarnwick::testing
