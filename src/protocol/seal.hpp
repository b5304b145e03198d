// Sealed sessions (docs/security.md): the handshake that extends "auth" and
// "authOk" with ephemeral P-256 keys and a proof of the pairing secret, and
// the sealing of every later message with AES-256-GCM under a counter per
// direction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/websocket.hpp"
#include "platform/crypto.hpp"
#include "protocol/protocol.hpp"
#include "support/bytes.hpp"
#include "support/error.hpp"

namespace tarnwick {

// Frame type of a sealed frame, beside the input (0x01) and output (0x02)
// frames.
inline constexpr std::uint8_t kSealedFrameType = 0x03;
inline constexpr std::size_t kSealedHeaderSize = 9;  // type, 64-bit counter
// Header, inner kind byte and tag: the smallest sealed frame.
inline constexpr std::size_t kSealOverhead = kSealedHeaderSize + 1 + platform::kAESGCMTagSize;
// The largest message that still seals into a frame the peer accepts.
inline constexpr std::size_t kMaxSealableBytes = kMaxMessageBytes - kSealOverhead;

// authFail reasons and the client's refusals (their texts travel or are
// printed verbatim).
inline constexpr std::string_view kReasonBadSealKey = "bad seal key";
inline constexpr std::string_view kReasonSealTooLate = "sealing must start before any session";
inline constexpr std::string_view kReasonSealRequired = "sealed session required";
inline constexpr std::string_view kReasonSealUnavailable = "sealing unavailable on this agent";
inline constexpr std::string_view kRefusedUnsealed =
    "agent did not prove the pairing secret: it does not seal sessions (update tarnwick on it)";
inline constexpr std::string_view kRefusedBadKey = "agent did not prove the pairing secret: its seal key is not valid";
inline constexpr std::string_view kRefusedBadProof =
    "agent did not prove the pairing secret: its proof does not match (wrong pairing secret, or someone in the "
    "middle)";

// The exact transcript bytes: the label, the four "auth" fields as sent and
// both public keys, each with its length.
Bytes sealTranscript(const AuthPayload& auth, ByteView clientKey, ByteView agentKey);

// One connection's seal: a key and a counter per direction. Moves only.
class Sealer {
 public:
  // sendKey seals what this end sends, receiveKey opens what it receives.
  static Result<Sealer> create(ByteView sendKey, ByteView receiveKey);

  // The sealed frame of one message. Fails for a message over
  // kMaxSealableBytes (or when the counter would wrap).
  Result<Bytes> seal(MessageKind kind, ByteView message);
  // The message inside a received sealed frame. The error's message is the
  // reason of docs/security.md ("sealed frame replayed (counter 1,
  // expected 2)", ...); the expected counter moves on only when a frame
  // opened.
  Result<WebSocketMessage> open(const WebSocketMessage& frame);

  std::uint64_t sent() const { return sendCounter_; }
  std::uint64_t received() const { return receiveCounter_; }

 private:
  Sealer(platform::AES256GCM send, platform::AES256GCM receive);
  platform::AES256GCM send_;
  platform::AES256GCM receive_;
  std::uint64_t sendCounter_ = 0;
  std::uint64_t receiveCounter_ = 0;
};

// The agent's half of the handshake, for an "auth" that offered sealing and
// passed the HMAC check: the "sealKey" and "sealProof" to answer with, and
// the connection's seal. An error's message is the authFail reason.
struct SealAnswer {
  std::string SealKey;
  std::string SealProof;
  Sealer Seal;
};
Result<SealAnswer> answerSealOffer(ByteView secret, const AuthPayload& auth);
// The same with a given key pair (for the shared test vectors).
Result<SealAnswer> answerSealOffer(ByteView secret, const AuthPayload& auth, const platform::P256KeyPair& agentKey);

// The client's half: an ephemeral key whose public half goes into "auth" as
// "sealKey", then the check of the agent's "authOk".
class SealOffer {
 public:
  static Result<SealOffer> create();
  static SealOffer withKey(platform::P256KeyPair key);  // for the shared test vectors

  // The "sealKey" text for the auth payload.
  std::string sealKey() const;
  // Checks the agent's answer to `auth` (the payload this client sent, with
  // sealKey()) and gives the connection's seal. An error's message is one
  // of the kRefused texts.
  Result<Sealer> accept(ByteView secret, const AuthPayload& auth, const AuthOkPayload& answer) const;

 private:
  explicit SealOffer(platform::P256KeyPair key) : key_(std::move(key)) {}
  platform::P256KeyPair key_;
};

}  // namespace tarnwick
