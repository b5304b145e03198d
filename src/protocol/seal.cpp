#include "protocol/seal.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "support/base64.hpp"

namespace tarnwick {
namespace {

constexpr std::string_view kLabel = "tarnwick-seal-v1";
constexpr std::string_view kClientToAgent = "tarnwick-seal-v1 client to agent";
constexpr std::string_view kAgentToClient = "tarnwick-seal-v1 agent to client";
constexpr std::string_view kAgentProof = "tarnwick-seal-v1 agent proof";
constexpr std::uint8_t kInnerText = 0x00, kInnerBinary = 0x01;

void appendU32(Bytes& out, std::uint32_t n) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
}
void appendU64(std::uint8_t* out, std::uint64_t n) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(n >> (56 - 8 * i));
}
std::uint64_t readU64(const std::uint8_t* in) {
  std::uint64_t n = 0;
  for (int i = 0; i < 8; ++i) n = (n << 8) | in[i];
  return n;
}
void appendField(Bytes& out, ByteView field) {
  appendU32(out, static_cast<std::uint32_t>(field.size()));
  out.insert(out.end(), field.begin(), field.end());
}

// The frame header is also the nonce's source: four zero bytes and the
// counter.
std::array<std::uint8_t, platform::kAESGCMNonceSize> nonceFor(std::uint64_t counter) {
  std::array<std::uint8_t, platform::kAESGCMNonceSize> nonce{};
  appendU64(nonce.data() + 4, counter);
  return nonce;
}

Error sealError(std::string reason) { return Error(std::move(reason)); }

// The three outputs of the key schedule.
struct SealKeys {
  Bytes ClientToAgent, AgentToClient, AgentProof;
};

Result<SealKeys> deriveKeys(ByteView secret, ByteView shared, ByteView transcript) {
  auto hash = platform::sha256(transcript);
  if (!hash) return fail(hash.error());
  auto derive = [&](std::string_view label) {
    Bytes info(label.begin(), label.end());
    info.insert(info.end(), hash->begin(), hash->end());
    return platform::hkdfSHA256(secret, shared, info, 32);
  };
  auto c2a = derive(kClientToAgent), a2c = derive(kAgentToClient), proof = derive(kAgentProof);
  if (!c2a) return fail(c2a.error());
  if (!a2c) return fail(a2c.error());
  if (!proof) return fail(proof.error());
  return SealKeys{std::move(*c2a), std::move(*a2c), std::move(*proof)};
}

std::optional<Bytes> decodeKey(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto key = base64Decode(*text);
  if (!key || key->size() != platform::kP256PublicKeySize || (*key)[0] != 0x04) return std::nullopt;
  return key;
}

}  // namespace

Bytes sealTranscript(const AuthPayload& auth, ByteView clientKey, ByteView agentKey) {
  Bytes out;
  appendField(out, asBytes(kLabel));
  appendField(out, asBytes(auth.DeviceID));
  appendField(out, asBytes(auth.Nonce));
  appendField(out, asBytes(std::to_string(auth.Timestamp)));
  appendField(out, asBytes(auth.HMAC));
  appendField(out, clientKey);
  appendField(out, agentKey);
  return out;
}

// ---- Sealer

Sealer::Sealer(platform::AES256GCM send, platform::AES256GCM receive)
    : send_(std::move(send)), receive_(std::move(receive)) {}

Result<Sealer> Sealer::create(ByteView sendKey, ByteView receiveKey) {
  auto send = platform::AES256GCM::create(sendKey);
  if (!send) return fail(send.error());
  auto receive = platform::AES256GCM::create(receiveKey);
  if (!receive) return fail(receive.error());
  return Sealer(std::move(*send), std::move(*receive));
}

Result<Bytes> Sealer::seal(MessageKind kind, ByteView message) {
  if (message.size() > kMaxSealableBytes) return fail("message too large to seal");
  // A counter is never used twice under one key.
  if (sendCounter_ == std::numeric_limits<std::uint64_t>::max()) return fail("seal counter exhausted");
  Bytes frame(kSealOverhead + message.size());
  frame[0] = kSealedFrameType;
  appendU64(frame.data() + 1, sendCounter_);
  // The inner message (kind byte, then the message) is encrypted in place
  // after the header; only that one byte is copied twice.
  Bytes inner(1 + message.size());
  inner[0] = kind == MessageKind::Text ? kInnerText : kInnerBinary;
  std::copy(message.begin(), message.end(), inner.begin() + 1);
  const auto nonce = nonceFor(sendCounter_);
  auto sealed = send_.seal(nonce, ByteView(frame.data(), kSealedHeaderSize), inner,
                           std::span<std::uint8_t>(frame.data() + kSealedHeaderSize, frame.size() - kSealedHeaderSize));
  if (!sealed) return fail(sealed.error());
  ++sendCounter_;
  return frame;
}

Result<WebSocketMessage> Sealer::open(const WebSocketMessage& frame) {
  const ByteView data = asBytes(frame.Data);
  if (frame.Kind != MessageKind::Binary || data.empty() || data[0] != kSealedFrameType) {
    return fail(sealError("plain message on a sealed connection"));
  }
  if (data.size() < kSealOverhead) return fail(sealError("sealed frame truncated"));
  const std::uint64_t counter = readU64(data.data() + 1);
  auto counters = [&] {
    return "(counter " + std::to_string(counter) + ", expected " + std::to_string(receiveCounter_) + ")";
  };
  if (counter < receiveCounter_) return fail(sealError("sealed frame replayed " + counters()));
  if (counter > receiveCounter_) return fail(sealError("sealed frame out of order " + counters()));
  const auto nonce = nonceFor(counter);
  std::string inner(data.size() - kSealedHeaderSize - platform::kAESGCMTagSize, '\0');
  auto opened = receive_.open(nonce, data.first(kSealedHeaderSize), data.subspan(kSealedHeaderSize),
                              std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(inner.data()), inner.size()));
  if (!opened) return fail(sealError("sealed frame failed to open"));
  const auto kind = static_cast<std::uint8_t>(inner[0]);
  if (kind != kInnerText && kind != kInnerBinary) return fail(sealError("sealed frame of unknown kind"));
  ++receiveCounter_;
  inner.erase(0, 1);
  return WebSocketMessage{kind == kInnerText ? MessageKind::Text : MessageKind::Binary, std::move(inner)};
}

// ---- The agent's half

Result<SealAnswer> answerSealOffer(ByteView secret, const AuthPayload& auth) {
  auto key = platform::P256KeyPair::generate();
  if (!key) return fail(Error(std::string(kReasonSealUnavailable)));
  return answerSealOffer(secret, auth, *key);
}

Result<SealAnswer> answerSealOffer(ByteView secret, const AuthPayload& auth, const platform::P256KeyPair& agentKey) {
  auto clientKey = decodeKey(auth.SealKey);
  if (!clientKey) return fail(Error(std::string(kReasonBadSealKey)));
  auto shared = agentKey.agree(*clientKey);
  if (!shared) {
    if (shared.error().is(platform::keyAgreementUnavailable())) return fail(Error(std::string(kReasonSealUnavailable)));
    return fail(Error(std::string(kReasonBadSealKey)));  // not a point on the curve
  }
  auto keys = deriveKeys(secret, *shared, sealTranscript(auth, *clientKey, agentKey.publicKey()));
  if (!keys) return fail(Error(std::string(kReasonSealUnavailable)));
  auto sealer = Sealer::create(keys->AgentToClient, keys->ClientToAgent);
  if (!sealer) return fail(Error(std::string(kReasonSealUnavailable)));
  return SealAnswer{base64Encode(agentKey.publicKey()), base64Encode(keys->AgentProof), std::move(*sealer)};
}

// ---- The client's half

Result<SealOffer> SealOffer::create() {
  auto key = platform::P256KeyPair::generate();
  if (!key) return fail(key.error().wrap("seal key"));
  return SealOffer(std::move(*key));
}

SealOffer SealOffer::withKey(platform::P256KeyPair key) { return SealOffer(std::move(key)); }

std::string SealOffer::sealKey() const { return base64Encode(key_.publicKey()); }

Result<Sealer> SealOffer::accept(ByteView secret, const AuthPayload& auth, const AuthOkPayload& answer) const {
  if (!answer.SealKey || !answer.SealProof) return fail(Error(std::string(kRefusedUnsealed)));
  auto agentKey = decodeKey(answer.SealKey);
  if (!agentKey) return fail(Error(std::string(kRefusedBadKey)));
  auto shared = key_.agree(*agentKey);
  if (!shared) {
    if (shared.error().is(platform::keyAgreementUnavailable())) return fail(shared.error());
    return fail(Error(std::string(kRefusedBadKey)));
  }
  auto keys = deriveKeys(secret, *shared, sealTranscript(auth, key_.publicKey(), *agentKey));
  if (!keys) return fail(keys.error());
  auto proof = base64Decode(*answer.SealProof);
  if (!proof || !platform::constantTimeEqual(*proof, keys->AgentProof)) {
    return fail(Error(std::string(kRefusedBadProof)));
  }
  return Sealer::create(keys->ClientToAgent, keys->AgentToClient);
}

}  // namespace tarnwick
