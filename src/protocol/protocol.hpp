// The protocol between the agent and its clients: JSON control envelopes
// (text messages) with their payload records, and the binary input and
// output frames that carry terminal bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/bytes.hpp"
#include "support/error.hpp"

namespace tarnwick {

// Message types, client to agent.
inline constexpr std::string_view kTypeAuth = "auth";
inline constexpr std::string_view kTypePing = "ping";
inline constexpr std::string_view kTypeOpenSession = "openSession";
inline constexpr std::string_view kTypeAttach = "attach";
inline constexpr std::string_view kTypeResize = "resize";
inline constexpr std::string_view kTypeTmuxList = "tmuxList";
inline constexpr std::string_view kTypeTmuxAttach = "tmuxAttach";
inline constexpr std::string_view kTypeTmuxCreate = "tmuxCreate";
inline constexpr std::string_view kTypeTmuxKill = "tmuxKill";
inline constexpr std::string_view kTypeTmuxRename = "tmuxRename";
// Message types, agent to client.
inline constexpr std::string_view kTypeAuthOk = "authOk";
inline constexpr std::string_view kTypeAuthFail = "authFail";
inline constexpr std::string_view kTypeServerInfo = "serverInfo";
inline constexpr std::string_view kTypePong = "pong";
inline constexpr std::string_view kTypeSessionOpened = "sessionOpened";
inline constexpr std::string_view kTypeExit = "exit";
inline constexpr std::string_view kTypeTmuxSessions = "tmuxSessions";
inline constexpr std::string_view kTypeError = "error";

// ---- Payload records. Fields are written in declaration order; optional
// fields only when present. "int" fields are std::int64_t.

struct AuthPayload {
  std::string DeviceID;      // "deviceId"
  std::string Nonce;         // "nonce"
  std::int64_t Timestamp{};  // "timestamp", seconds since the Unix epoch
  std::string HMAC;          // "hmac", padded standard base64
  // "sealKey": the client's ephemeral P-256 key when it offers a sealed
  // session (docs/security.md), padded standard base64.
  std::optional<std::string> SealKey;
  bool operator==(const AuthPayload&) const = default;
};

struct AuthOkPayload {
  std::string ServerVersion;  // "serverVersion"
  // The agent's answer to a sealing offer: its ephemeral key ("sealKey")
  // and the proof that it knows the pairing secret ("sealProof").
  std::optional<std::string> SealKey;
  std::optional<std::string> SealProof;
  bool operator==(const AuthOkPayload&) const = default;
};

struct AuthFailPayload {
  std::string Reason;  // "reason"
  bool operator==(const AuthFailPayload&) const = default;
};

struct ServerInfoPayload {
  std::string OS;                           // "os"
  std::string Host;                         // "host"
  std::string Version;                      // "version"
  std::optional<std::string> DefaultShell;  // "defaultShell"
  bool operator==(const ServerInfoPayload&) const = default;
};

struct ServerErrorPayload {
  std::string Message;  // "message"
  bool operator==(const ServerErrorPayload&) const = default;
};

struct OpenSessionPayload {
  std::int64_t Cols{};               // "cols"
  std::int64_t Rows{};               // "rows"
  std::optional<std::string> Cwd;    // "cwd"
  std::optional<std::string> Shell;  // "shell"
  bool operator==(const OpenSessionPayload&) const = default;
};

struct SessionOpenedPayload {
  std::uint32_t SessionID{};  // "sessionId"
  bool operator==(const SessionOpenedPayload&) const = default;
};

struct AttachPayload {
  std::uint32_t SessionID{};     // "sessionId"
  std::uint32_t LastSeqAcked{};  // "lastSeqAcked"
  bool operator==(const AttachPayload&) const = default;
};

struct ResizePayload {
  std::uint32_t SessionID{};  // "sessionId"
  std::int64_t Cols{};        // "cols"
  std::int64_t Rows{};        // "rows"
  bool operator==(const ResizePayload&) const = default;
};

struct ExitPayload {
  std::uint32_t SessionID{};  // "sessionId"
  std::int32_t Code{};        // "code"
  bool operator==(const ExitPayload&) const = default;
};

struct TmuxSessionPayload {
  std::string Name;                       // "name"
  std::int64_t Windows{};                 // "windows"
  std::int64_t Attached{};                // "attached"
  std::optional<std::int64_t> CreatedAt;  // "createdAt"
  bool operator==(const TmuxSessionPayload&) const = default;
};

struct TmuxSessionsPayload {
  bool Available{};                       // "available"
  std::optional<std::string> Backend;     // "backend": "wsl" or "native"
  std::optional<std::string> Message;     // "message"
  std::vector<TmuxSessionPayload> Sessions;  // "sessions", always written
  bool operator==(const TmuxSessionsPayload&) const = default;
};

struct TmuxAttachPayload {
  std::string Name;     // "name"
  std::int64_t Cols{};  // "cols"
  std::int64_t Rows{};  // "rows"
  bool operator==(const TmuxAttachPayload&) const = default;
};

struct TmuxCreatePayload {
  std::string Name;     // "name"
  std::int64_t Cols{};  // "cols"
  std::int64_t Rows{};  // "rows"
  bool operator==(const TmuxCreatePayload&) const = default;
};

struct TmuxKillPayload {
  std::string Name;  // "name"
  bool operator==(const TmuxKillPayload&) const = default;
};

struct TmuxRenamePayload {
  std::string OldName;  // "oldName"
  std::string NewName;  // "newName"
  bool operator==(const TmuxRenamePayload&) const = default;
};

// ---- Envelopes as read from a text message. Payload is the raw JSON text
// of the "payload" value, empty when the key is absent; it is decoded later
// with decodePayload into the record that Type names.

struct ClientMessage {
  std::string Type;
  std::string Payload;
};

struct ServerMessage {
  std::string Type;
  std::string Payload;
};

// Error text of a text message that is not an envelope.
inline constexpr std::string_view kBadJSON = "bad json";

// Reads one envelope: "bad json" when not a JSON object or "type" is not a
// string; a missing "type" reads as "" (answered as unsupported). Keys match
// without regard to letter case; a lone surrogate escape reads as U+FFFD.
Result<ClientMessage> decodeClientMessage(std::string_view text);
Result<ServerMessage> decodeServerMessage(std::string_view text);

// Payload decoding under the reading rules: keys matched without regard to
// case, unknown keys ignored, a wrong-typed value leaves its field at zero
// while the other fields are taken, and a missing, null, malformed or
// non-object payload leaves every field at zero. Never fails. An integer
// field takes only an integer literal within the field's range: 3.0, 1e3,
// -1 for an unsigned field or 4294967296 for a 32-bit one are the wrong
// type. Of two keys naming the same field the last one decides.
void decodePayloadInto(std::string_view payload, AuthPayload& out);
void decodePayloadInto(std::string_view payload, AuthOkPayload& out);
void decodePayloadInto(std::string_view payload, AuthFailPayload& out);
void decodePayloadInto(std::string_view payload, ServerInfoPayload& out);
void decodePayloadInto(std::string_view payload, ServerErrorPayload& out);
void decodePayloadInto(std::string_view payload, OpenSessionPayload& out);
void decodePayloadInto(std::string_view payload, SessionOpenedPayload& out);
void decodePayloadInto(std::string_view payload, AttachPayload& out);
void decodePayloadInto(std::string_view payload, ResizePayload& out);
void decodePayloadInto(std::string_view payload, ExitPayload& out);
void decodePayloadInto(std::string_view payload, TmuxSessionsPayload& out);
void decodePayloadInto(std::string_view payload, TmuxSessionPayload& out);
void decodePayloadInto(std::string_view payload, TmuxAttachPayload& out);
void decodePayloadInto(std::string_view payload, TmuxCreatePayload& out);
void decodePayloadInto(std::string_view payload, TmuxKillPayload& out);
void decodePayloadInto(std::string_view payload, TmuxRenamePayload& out);

// decodePayload<AttachPayload>(message.Payload)
template <class P>
P decodePayload(std::string_view payload) {
  P out{};
  decodePayloadInto(payload, out);
  return out;
}

// Payload writing: appends the record as compact JSON (keys in declaration
// order, optional fields only when present, "sessions" always an array).
void appendPayloadJSON(std::string& out, const AuthPayload& p);
void appendPayloadJSON(std::string& out, const AuthOkPayload& p);
void appendPayloadJSON(std::string& out, const AuthFailPayload& p);
void appendPayloadJSON(std::string& out, const ServerInfoPayload& p);
void appendPayloadJSON(std::string& out, const ServerErrorPayload& p);
void appendPayloadJSON(std::string& out, const OpenSessionPayload& p);
void appendPayloadJSON(std::string& out, const SessionOpenedPayload& p);
void appendPayloadJSON(std::string& out, const AttachPayload& p);
void appendPayloadJSON(std::string& out, const ResizePayload& p);
void appendPayloadJSON(std::string& out, const ExitPayload& p);
void appendPayloadJSON(std::string& out, const TmuxSessionsPayload& p);
void appendPayloadJSON(std::string& out, const TmuxSessionPayload& p);
void appendPayloadJSON(std::string& out, const TmuxAttachPayload& p);
void appendPayloadJSON(std::string& out, const TmuxCreatePayload& p);
void appendPayloadJSON(std::string& out, const TmuxKillPayload& p);
void appendPayloadJSON(std::string& out, const TmuxRenamePayload& p);

template <class P>
concept PayloadRecord = requires(std::string& s, const P& p) { appendPayloadJSON(s, p); };

// {"type":"pong"}
std::string encodeEnvelope(std::string_view type);
// {"type":"sessionOpened","payload":{"sessionId":3}}
template <PayloadRecord P>
std::string encodeEnvelope(std::string_view type, const P& payload) {
  std::string out = encodeEnvelope(type);
  out.pop_back();  // the closing brace
  out += ",\"payload\":";
  appendPayloadJSON(out, payload);
  out += '}';
  return out;
}

// Both directions share one envelope shape; these name the direction.
inline std::string encodeServerMessage(std::string_view type) { return encodeEnvelope(type); }
template <PayloadRecord P>
std::string encodeServerMessage(std::string_view type, const P& payload) {
  return encodeEnvelope(type, payload);
}
inline std::string encodeClientMessage(std::string_view type) { return encodeEnvelope(type); }
template <PayloadRecord P>
std::string encodeClientMessage(std::string_view type, const P& payload) {
  return encodeEnvelope(type, payload);
}

// ---- Binary frames. Numbers are unsigned 32-bit, most significant byte
// first.
//   output (agent to client): 0x02, session id, sequence number, data
//   input  (client to agent): 0x01, session id, data

inline constexpr std::uint8_t kInputFrameType = 0x01;
inline constexpr std::uint8_t kOutputFrameType = 0x02;
inline constexpr std::size_t kOutputHeaderSize = 9;
inline constexpr std::size_t kInputHeaderSize = 5;

inline constexpr std::string_view kNotAnInputFrame = "not an input frame";

struct DecodedInput {
  std::uint32_t SessionID{};
  Bytes Payload;  // a copy owned by the result, possibly empty
};

struct DecodedOutput {
  bool IsOutput{};  // false: not an output frame, the other fields are zero
  std::uint32_t SessionID{};
  std::uint32_t Seq{};
  ByteView Data;  // a view into the decoded message
};

// A new output frame of 9 + data.size() bytes (one allocation, one copy).
Bytes encodeOutput(std::uint32_t sessionID, std::uint32_t seq, ByteView data);
// Fails with "not an input frame" when shorter than 5 bytes or not type 0x01.
Result<DecodedInput> decodeInput(ByteView message);
// A new input frame of 5 + data.size() bytes.
Bytes encodeInput(std::uint32_t sessionID, ByteView data);
// An output frame has at least 9 bytes and type 0x02.
DecodedOutput decodeOutput(ByteView message);

}  // namespace tarnwick
