// The sealed-session handshake and frames on the shared vectors (which an
// independent implementation made), both halves against each other, and
// the refusals a receiver must make.
#include "protocol/seal.hpp"

#include <gtest/gtest.h>

#include "common/seal_vectors.hpp"
#include "support/base64.hpp"

namespace tarnwick {
namespace {

using testing::fromHex;
using testing::sealVectors;
using testing::toHex;
using testing::vectorBytes;
using testing::vectorText;

AuthPayload vectorAuth(bool withSealKey = true) {
  const auto& auth = sealVectors().at("auth").as_object();
  AuthPayload payload;
  payload.DeviceID = vectorText(auth, "deviceId");
  payload.Nonce = vectorText(auth, "nonce");
  payload.Timestamp = auth.at("timestamp").as_int64();
  payload.HMAC = vectorText(auth, "hmac");
  if (withSealKey) payload.SealKey = vectorText(sealVectors(), "clientSealKey");
  return payload;
}

platform::P256KeyPair vectorKey(std::string_view who) {
  const auto& v = sealVectors();
  auto key = platform::P256KeyPair::fromKeys(vectorBytes(v, std::string(who) + "Private"),
                                             vectorBytes(v, std::string(who) + "Public"));
  EXPECT_TRUE(key) << key.error().message();
  return std::move(*key);
}

WebSocketMessage binaryMessage(ByteView bytes) {
  return {MessageKind::Binary, std::string(asText(bytes))};
}

// Either half may be unable to agree keys under wine's CNG.
#define SKIP_WITHOUT_KEY_AGREEMENT(result)                                                        \
  if (!(result) && ((result).error().message() == kReasonSealUnavailable ||                       \
                    (result).error().is(platform::keyAgreementUnavailable()))) {                   \
    GTEST_SKIP() << "this system's library has no key agreement";                                 \
  }

TEST(Seal, TranscriptAndMessagesMatchTheVectors) {
  const auto& v = sealVectors();
  EXPECT_EQ(toHex(sealTranscript(vectorAuth(), vectorBytes(v, "clientPublic"), vectorBytes(v, "agentPublic"))),
            v.at("transcript").as_string());
  EXPECT_EQ(encodeClientMessage(kTypeAuth, vectorAuth()), vectorText(v, "authMessage"));
  AuthOkPayload ok;
  ok.ServerVersion = "0.1.4";
  ok.SealKey = vectorText(v, "agentSealKey");
  ok.SealProof = vectorText(v, "agentSealProof");
  EXPECT_EQ(encodeServerMessage(kTypeAuthOk, ok), vectorText(v, "authOkMessage"));
  // And back: a sealing offer decodes with its key.
  auto decoded = decodeClientMessage(vectorText(v, "authMessage"));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decodePayload<AuthPayload>(decoded->Payload), vectorAuth());
}

// The agent's answer to the vectors' offer and the client's check of it,
// then every sealed frame of the vectors in both directions.
TEST(Seal, HandshakeAndFramesMatchTheVectors) {
  const auto& v = sealVectors();
  const Bytes secret = vectorBytes(v, "secret");
  auto answer = answerSealOffer(secret, vectorAuth(), vectorKey("agent"));
  SKIP_WITHOUT_KEY_AGREEMENT(answer);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->SealKey, vectorText(v, "agentSealKey"));
  EXPECT_EQ(answer->SealProof, vectorText(v, "agentSealProof"));

  AuthOkPayload ok;
  ok.SealKey = answer->SealKey;
  ok.SealProof = answer->SealProof;
  auto client = SealOffer::withKey(vectorKey("client")).accept(secret, vectorAuth(), ok);
  ASSERT_TRUE(client) << client.error().message();
  Sealer& agent = answer->Seal;

  auto check = [](Sealer& sender, Sealer& receiver, const boost::json::array& frames) {
    for (const auto& entry : frames) {
      const auto& frame = entry.as_object();
      const MessageKind kind = frame.at("kind").as_string() == "text" ? MessageKind::Text : MessageKind::Binary;
      const Bytes message = vectorBytes(frame, "message");
      auto sealed = sender.seal(kind, message);
      ASSERT_TRUE(sealed) << sealed.error().message();
      EXPECT_EQ(toHex(*sealed), frame.at("sealed").as_string()) << "counter " << frame.at("counter").as_int64();
      auto opened = receiver.open(binaryMessage(vectorBytes(frame, "sealed")));
      ASSERT_TRUE(opened) << opened.error().message();
      EXPECT_EQ(opened->Kind, kind);
      EXPECT_EQ(opened->Data, std::string(asText(message)));
    }
  };
  check(agent, *client, v.at("agentFrames").as_array());
  check(*client, agent, v.at("clientFrames").as_array());
}

TEST(Seal, RefusalsMatchTheVectors) {
  const auto& v = sealVectors();
  const Bytes secret = vectorBytes(v, "secret");
  const auto& frames = v.at("agentFrames").as_array();
  for (const auto& entry : v.at("refusalsExpectingAgentCounter2").as_array()) {
    const auto& refusal = entry.as_object();
    // A fresh client seal that has opened the agent's frames 0 and 1.
    AuthOkPayload ok;
    ok.SealKey = vectorText(v, "agentSealKey");
    ok.SealProof = vectorText(v, "agentSealProof");
    auto client = SealOffer::withKey(vectorKey("client")).accept(secret, vectorAuth(), ok);
    SKIP_WITHOUT_KEY_AGREEMENT(client);
    ASSERT_TRUE(client) << client.error().message();
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(client->open(binaryMessage(vectorBytes(frames.at(i).as_object(), "sealed"))));

    auto refused = client->open(binaryMessage(vectorBytes(refusal, "frame")));
    ASSERT_FALSE(refused) << refusal.at("case").as_string();
    EXPECT_EQ(refused.error().message(), refusal.at("reason").as_string()) << refusal.at("case").as_string();
    // A refused frame moves nothing on: frame 2 still opens afterwards.
    EXPECT_TRUE(client->open(binaryMessage(vectorBytes(frames.at(2).as_object(), "sealed"))))
        << refusal.at("case").as_string();
  }
  // A text message on a sealed connection is plain whatever it holds.
  AuthOkPayload ok;
  ok.SealKey = vectorText(v, "agentSealKey");
  ok.SealProof = vectorText(v, "agentSealProof");
  auto client = SealOffer::withKey(vectorKey("client")).accept(secret, vectorAuth(), ok);
  ASSERT_TRUE(client);
  auto text = client->open({MessageKind::Text, std::string(asText(vectorBytes(frames.at(0).as_object(), "sealed")))});
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "plain message on a sealed connection");
}

// What the client refuses in "authOk", and what the agent refuses in
// "auth", with fresh keys on both sides.
TEST(Seal, HandshakeRefusals) {
  const Bytes secret(32, 0x5a);
  auto offer = SealOffer::create();
  ASSERT_TRUE(offer) << offer.error().message();
  AuthPayload auth = vectorAuth(false);
  auth.SealKey = offer->sealKey();
  auto answer = answerSealOffer(secret, auth);
  SKIP_WITHOUT_KEY_AGREEMENT(answer);
  ASSERT_TRUE(answer) << answer.error().message();
  AuthOkPayload good;
  good.SealKey = answer->SealKey;
  good.SealProof = answer->SealProof;
  ASSERT_TRUE(offer->accept(secret, auth, good));

  auto other = SealOffer::create();
  ASSERT_TRUE(other);
  struct Case {
    std::string name;
    AuthOkPayload answer;
    const AuthPayload* auth;
    Bytes secret;
    std::string_view refusal;
  };
  AuthOkPayload unsealed, noProof = good, badKey = good, swappedKey = good;
  noProof.SealProof.reset();
  badKey.SealKey = base64Encode(Bytes(65, 0x04));
  swappedKey.SealKey = other->sealKey();  // someone in the middle with its own key
  AuthPayload changedAuth = auth;
  changedAuth.Nonce += "x";  // a field of the offer changed on the way
  const Case cases[] = {
      {"an agent that does not seal", unsealed, &auth, secret, kRefusedUnsealed},
      {"no proof", noProof, &auth, secret, kRefusedUnsealed},
      {"a key off the curve", badKey, &auth, secret, kRefusedBadKey},
      {"the agent's key swapped", swappedKey, &auth, secret, kRefusedBadProof},
      {"the offer changed", good, &changedAuth, secret, kRefusedBadProof},
      {"another secret", good, &auth, Bytes(32, 0x5b), kRefusedBadProof},
  };
  for (const auto& c : cases) {
    auto refused = offer->accept(c.secret, *c.auth, c.answer);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().message(), c.refusal) << c.name;
  }

  // The agent refuses a key that is missing its form or not on the curve.
  for (std::string key : {std::string("not base64!"), base64Encode(Bytes(65, 0x04)), base64Encode(Bytes(33, 0x02))}) {
    AuthPayload bad = auth;
    bad.SealKey = key;
    auto refused = answerSealOffer(secret, bad);
    ASSERT_FALSE(refused) << key;
    EXPECT_EQ(refused.error().message(), kReasonBadSealKey) << key;
  }
}

// Each connection has its own keys; what one sealed does not open on
// another, and a direction's frames do not open as the other's.
TEST(Seal, KeysArePerConnectionAndDirection) {
  const Bytes secret(32, 0x11);
  auto connect = [&](AuthPayload& auth) {
    auto offer = SealOffer::create();
    EXPECT_TRUE(offer);
    auth.SealKey = offer->sealKey();
    auto answer = answerSealOffer(secret, auth);
    if (!answer) return std::pair<std::optional<Sealer>, std::optional<Sealer>>{};
    AuthOkPayload ok;
    ok.SealKey = answer->SealKey;
    ok.SealProof = answer->SealProof;
    auto client = offer->accept(secret, auth, ok);
    EXPECT_TRUE(client);
    return std::pair<std::optional<Sealer>, std::optional<Sealer>>{std::move(*client), std::move(answer->Seal)};
  };
  AuthPayload auth = vectorAuth(false);
  auto [client1, agent1] = connect(auth);
  if (!client1) GTEST_SKIP() << "this system's library has no key agreement";
  auto [client2, agent2] = connect(auth);
  ASSERT_TRUE(client2 && agent2);
  const Bytes input = fromHex("01000000016c730d");
  auto sealed = client1->seal(MessageKind::Binary, input);
  ASSERT_TRUE(sealed);
  auto elsewhere = agent2->open(binaryMessage(*sealed));
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().message(), "sealed frame failed to open");
  auto backwards = client1->open(binaryMessage(*sealed));  // reflected to its sender
  ASSERT_FALSE(backwards);
  EXPECT_EQ(backwards.error().message(), "sealed frame failed to open");
  auto opened = agent1->open(binaryMessage(*sealed));
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->Data, std::string(asText(input)));
}

TEST(Seal, SizeLimits) {
  auto sealer = Sealer::create(Bytes(32, 1), Bytes(32, 2));
  ASSERT_TRUE(sealer);
  auto largest = sealer->seal(MessageKind::Binary, Bytes(kMaxSealableBytes, 'x'));
  ASSERT_TRUE(largest) << largest.error().message();
  EXPECT_EQ(largest->size(), kMaxMessageBytes);
  EXPECT_FALSE(sealer->seal(MessageKind::Binary, Bytes(kMaxSealableBytes + 1, 'x')));
  auto empty = sealer->seal(MessageKind::Text, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), kSealOverhead);
}

}  // namespace
}  // namespace tarnwick
