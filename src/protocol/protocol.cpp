#include "protocol/protocol.hpp"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "support/json_text.hpp"

namespace tarnwick {

namespace json = boost::json;

namespace {

// ---- Reading.
//
// Numbers. Boost.JSON gives an integer literal that fits as int64 (or as
// uint64 above INT64_MAX) and any literal with a fraction or exponent as a
// double. An integer field takes only an integer literal within its range;
// everything else counts as the wrong type and leaves the field at zero:
// 3.0, 1e3 and 2.5 (written as non-integers), -1 for an unsigned field,
// 4294967296 for a 32-bit unsigned field, 9223372036854775808 and beyond for
// a signed 64-bit field, and numbers past uint64 (which arrive as doubles).
// That is how a strictly typed reader treats them, and it keeps a client
// from smuggling a rounded or wrapped value into a size or an id.

// Nesting deeper than this is not a message of ours; refusing it bounds the
// parser's work (the default of Boost.JSON, stated here on purpose).
constexpr std::size_t kMaxDepth = 32;

json::parse_options parseOptions() {
  json::parse_options opts;
  opts.max_depth = kMaxDepth;
  return opts;
}

// Whether a JSON key names the field, without regard to letter case. Most
// keys are ASCII and settle here; a key with other characters goes to the
// shared rule (Unicode simple case folding, so the long s and the Kelvin
// sign still match "s" and "k").
bool keyIs(std::string_view key, std::string_view field) {
  const auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
  bool ascii = true;
  if (key.size() == field.size()) {
    for (std::size_t i = 0; i < key.size(); ++i) {
      const auto c = static_cast<unsigned char>(key[i]);
      if (c >= 0x80) {
        ascii = false;
        break;
      }
      if (lower(c) != lower(static_cast<unsigned char>(field[i]))) return false;
    }
    if (ascii) return true;
  } else if (key.size() < field.size()) {
    return false;  // folding never shortens a key below an ASCII field's length
  }
  return jsonKeyEquals(key, field);
}

void take(const json::value& v, std::string& field) {
  if (const auto* s = v.if_string()) {
    field.assign(s->data(), s->size());
  } else {
    field.clear();
  }
}

void take(const json::value& v, std::optional<std::string>& field) {
  if (const auto* s = v.if_string()) {
    field.emplace(s->data(), s->size());
  } else {
    field.reset();
  }
}

void take(const json::value& v, bool& field) {
  const auto* b = v.if_bool();
  field = b != nullptr && *b;
}

// The integer value of v when it is an integer literal in [lo, hi].
std::optional<std::int64_t> integerIn(const json::value& v, std::int64_t lo, std::int64_t hi) {
  const auto* n = v.if_int64();  // uint64 literals are above every range we use
  if (n == nullptr || *n < lo || *n > hi) return std::nullopt;
  return *n;
}

template <class Int>
void take(const json::value& v, Int& field) {
  using L = std::numeric_limits<Int>;
  const auto n = integerIn(v, static_cast<std::int64_t>(L::min()), static_cast<std::int64_t>(L::max()));
  field = static_cast<Int>(n.value_or(0));
}

void take(const json::value& v, std::optional<std::int64_t>& field) {
  field = integerIn(v, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
}

// Each record: match one key/value pair to its field. Unknown keys fall
// through. Keys are visited in document order and the last key naming a
// field decides it, a wrong-typed one leaving it at zero: the same outcome
// as the parser gives two exactly equal keys (it keeps the last value).
void readField(std::string_view k, const json::value& v, AuthPayload& p) {
  if (keyIs(k, "deviceId")) take(v, p.DeviceID);
  else if (keyIs(k, "nonce")) take(v, p.Nonce);
  else if (keyIs(k, "timestamp")) take(v, p.Timestamp);
  else if (keyIs(k, "hmac")) take(v, p.HMAC);
}
void readField(std::string_view k, const json::value& v, AuthOkPayload& p) {
  if (keyIs(k, "serverVersion")) take(v, p.ServerVersion);
}
void readField(std::string_view k, const json::value& v, AuthFailPayload& p) {
  if (keyIs(k, "reason")) take(v, p.Reason);
}
void readField(std::string_view k, const json::value& v, ServerInfoPayload& p) {
  if (keyIs(k, "os")) take(v, p.OS);
  else if (keyIs(k, "host")) take(v, p.Host);
  else if (keyIs(k, "version")) take(v, p.Version);
  else if (keyIs(k, "defaultShell")) take(v, p.DefaultShell);
}
void readField(std::string_view k, const json::value& v, ServerErrorPayload& p) {
  if (keyIs(k, "message")) take(v, p.Message);
}
void readField(std::string_view k, const json::value& v, OpenSessionPayload& p) {
  if (keyIs(k, "cols")) take(v, p.Cols);
  else if (keyIs(k, "rows")) take(v, p.Rows);
  else if (keyIs(k, "cwd")) take(v, p.Cwd);
  else if (keyIs(k, "shell")) take(v, p.Shell);
}
void readField(std::string_view k, const json::value& v, SessionOpenedPayload& p) {
  if (keyIs(k, "sessionId")) take(v, p.SessionID);
}
void readField(std::string_view k, const json::value& v, AttachPayload& p) {
  if (keyIs(k, "sessionId")) take(v, p.SessionID);
  else if (keyIs(k, "lastSeqAcked")) take(v, p.LastSeqAcked);
}
void readField(std::string_view k, const json::value& v, ResizePayload& p) {
  if (keyIs(k, "sessionId")) take(v, p.SessionID);
  else if (keyIs(k, "cols")) take(v, p.Cols);
  else if (keyIs(k, "rows")) take(v, p.Rows);
}
void readField(std::string_view k, const json::value& v, ExitPayload& p) {
  if (keyIs(k, "sessionId")) take(v, p.SessionID);
  else if (keyIs(k, "code")) take(v, p.Code);
}
void readField(std::string_view k, const json::value& v, TmuxSessionPayload& p) {
  if (keyIs(k, "name")) take(v, p.Name);
  else if (keyIs(k, "windows")) take(v, p.Windows);
  else if (keyIs(k, "attached")) take(v, p.Attached);
  else if (keyIs(k, "createdAt")) take(v, p.CreatedAt);
}
template <class R>
void readRecord(const json::value& v, R& out);
void readField(std::string_view k, const json::value& v, TmuxSessionsPayload& p) {
  if (keyIs(k, "available")) {
    take(v, p.Available);
  } else if (keyIs(k, "backend")) {
    take(v, p.Backend);
  } else if (keyIs(k, "message")) {
    take(v, p.Message);
  } else if (keyIs(k, "sessions")) {
    // An element that is not an object is a zero entry; anything but an
    // array (null included) is an empty list.
    p.Sessions.clear();
    if (const auto* a = v.if_array()) {
      p.Sessions.resize(a->size());
      for (std::size_t i = 0; i < a->size(); ++i) readRecord((*a)[i], p.Sessions[i]);
    }
  }
}
template <class R>
  requires requires(R r) { r.Name; r.Cols; r.Rows; }
void readField(std::string_view k, const json::value& v, R& p) {  // tmux attach and create
  if (keyIs(k, "name")) take(v, p.Name);
  else if (keyIs(k, "cols")) take(v, p.Cols);
  else if (keyIs(k, "rows")) take(v, p.Rows);
}
void readField(std::string_view k, const json::value& v, TmuxKillPayload& p) {
  if (keyIs(k, "name")) take(v, p.Name);
}
void readField(std::string_view k, const json::value& v, TmuxRenamePayload& p) {
  if (keyIs(k, "oldName")) take(v, p.OldName);
  else if (keyIs(k, "newName")) take(v, p.NewName);
}

template <class R>
void readRecord(const json::value& v, R& out) {
  const auto* obj = v.if_object();
  if (obj == nullptr) return;
  for (const auto& kv : *obj) readField(kv.key(), kv.value(), out);
}

// Parses a JSON text into a value allocated from the resource; nothing on
// any failure. Never throws.
std::optional<json::value> parseJSON(std::string_view text, const json::storage_ptr& sp) {
  try {
    std::error_code ec;
    json::value v = json::parse(json::string_view(text.data(), text.size()), ec, sp, parseOptions());
    if (ec) return std::nullopt;
    return v;
  } catch (...) {  // allocation failure; the message is treated as malformed
    return std::nullopt;
  }
}

template <class R>
void decodeRecord(std::string_view payload, R& out) {
  out = R{};
  if (payload.empty()) return;
  unsigned char buffer[2048];
  json::monotonic_resource mr(buffer, sizeof buffer);
  if (auto v = parseJSON(payload, &mr)) readRecord(*v, out);
}

// The payload is kept as text by writing its parsed value back out. A
// number beyond the range of a double parses as infinity, and Boost.JSON
// 1.81 reads a zero with a huge exponent (0e400) as NaN; it would write
// these as "Infinity" and "NaN", text that no longer parses, so the
// payload's other fields would be lost. They are written as the largest
// double of their sign and as 0.0 instead: still non-integers, so still the
// wrong type for every field, as the originals were.
void finiteNumbers(json::value& v) {
  if (auto* d = v.if_double()) {
    if (std::isnan(*d)) {
      *d = 0.0;
    } else if (std::isinf(*d)) {
      *d = std::copysign(std::numeric_limits<double>::max(), *d);
    }
  } else if (auto* a = v.if_array()) {
    for (auto& e : *a) finiteNumbers(e);  // depth bounded by kMaxDepth
  } else if (auto* o = v.if_object()) {
    for (auto& kv : *o) finiteNumbers(kv.value());
  }
}

template <class M>
Result<M> decodeEnvelope(std::string_view text) {
  unsigned char buffer[2048];
  json::monotonic_resource mr(buffer, sizeof buffer);
  auto v = parseJSON(text, &mr);
  if (!v || !v->is_object()) return fail(std::string(kBadJSON));
  M m;
  bool typed = false;
  bool typeWrong = false;
  json::value* payload = nullptr;
  for (auto& kv : v->as_object()) {
    if (keyIs(kv.key(), "type")) {
      if (const auto* s = kv.value().if_string()) {
        m.Type.assign(s->data(), s->size());
        typed = true;
      } else {  // a later string does not mend it
        typeWrong = true;
      }
    } else if (keyIs(kv.key(), "payload")) {
      payload = &kv.value();
    }
  }
  if (!typed || typeWrong) return fail(std::string(kBadJSON));
  if (payload != nullptr) {
    try {
      finiteNumbers(*payload);
      m.Payload = json::serialize(*payload);
    } catch (...) {
      return fail(std::string(kBadJSON));
    }
  }
  return m;
}

// ---- Writing.

void appendInt(std::string& out, std::int64_t n) {
  char digits[24];
  const auto r = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, r.ptr);
}

// Appends "key": (with the separating comma unless first).
void appendKey(std::string& out, std::string_view key, bool first = false) {
  if (!first) out += ',';
  out += '"';
  out += key;
  out += "\":";
}

void appendField(std::string& out, std::string_view key, std::string_view value, bool first = false) {
  appendKey(out, key, first);
  appendJsonString(out, value);
}

void appendField(std::string& out, std::string_view key, std::int64_t value, bool first = false) {
  appendKey(out, key, first);
  appendInt(out, value);
}

}  // namespace

// ---- Envelopes.

Result<ClientMessage> decodeClientMessage(std::string_view text) {
  return decodeEnvelope<ClientMessage>(text);
}

Result<ServerMessage> decodeServerMessage(std::string_view text) {
  return decodeEnvelope<ServerMessage>(text);
}

std::string encodeEnvelope(std::string_view type) {
  std::string out;
  out.reserve(64 + type.size());
  out += "{\"type\":";
  appendJsonString(out, type);
  out += '}';
  return out;
}

// ---- Payload decoding.

void decodePayloadInto(std::string_view s, AuthPayload& out) { decodeRecord(s, out); }
void decodePayloadInto(std::string_view s, AuthOkPayload& out) { decodeRecord(s, out); }
void decodePayloadInto(std::string_view s, AuthFailPayload& out) { decodeRecord(s, out); }
void decodePayloadInto(std::string_view s, ServerInfoPayload& out) { decodeRecord(s, out); }
void decodePayloadInto(std::string_view s, ServerErrorPayload& out) { decodeRecord(s, out); }
void decodePayloadInto(std::string_view s, OpenSessionPayload& out) { decodeRecord(s, out); }
void decodePayloadInto(std::string_view s, SessionOpenedPayload& out) { decodeRecord(s, out); }
void decodePayloadInto(std::string_view s, AttachPayload& out) { decodeRecord(s, out); }
void decodePayloadInto(std::string_view s, ResizePayload& out) { decodeRecord(s, out); }
void decodePayloadInto(std::string_view s, ExitPayload& out) { decodeRecord(s, out); }
void decodePayloadInto(std::string_view s, TmuxSessionsPayload& out) { decodeRecord(s, out); }
void decodePayloadInto(std::string_view s, TmuxSessionPayload& out) { decodeRecord(s, out); }
void decodePayloadInto(std::string_view s, TmuxAttachPayload& out) { decodeRecord(s, out); }
void decodePayloadInto(std::string_view s, TmuxCreatePayload& out) { decodeRecord(s, out); }
void decodePayloadInto(std::string_view s, TmuxKillPayload& out) { decodeRecord(s, out); }
void decodePayloadInto(std::string_view s, TmuxRenamePayload& out) { decodeRecord(s, out); }

// ---- Payload writing.

void appendPayloadJSON(std::string& out, const AuthPayload& p) {
  out += '{';
  appendField(out, "deviceId", p.DeviceID, true);
  appendField(out, "nonce", p.Nonce);
  appendField(out, "timestamp", p.Timestamp);
  appendField(out, "hmac", p.HMAC);
  out += '}';
}

void appendPayloadJSON(std::string& out, const AuthOkPayload& p) {
  out += '{';
  appendField(out, "serverVersion", p.ServerVersion, true);
  out += '}';
}

void appendPayloadJSON(std::string& out, const AuthFailPayload& p) {
  out += '{';
  appendField(out, "reason", p.Reason, true);
  out += '}';
}

void appendPayloadJSON(std::string& out, const ServerInfoPayload& p) {
  out += '{';
  appendField(out, "os", p.OS, true);
  appendField(out, "host", p.Host);
  appendField(out, "version", p.Version);
  if (p.DefaultShell) appendField(out, "defaultShell", *p.DefaultShell);
  out += '}';
}

void appendPayloadJSON(std::string& out, const ServerErrorPayload& p) {
  out += '{';
  appendField(out, "message", p.Message, true);
  out += '}';
}

void appendPayloadJSON(std::string& out, const OpenSessionPayload& p) {
  out += '{';
  appendField(out, "cols", p.Cols, true);
  appendField(out, "rows", p.Rows);
  if (p.Cwd) appendField(out, "cwd", *p.Cwd);
  if (p.Shell) appendField(out, "shell", *p.Shell);
  out += '}';
}

void appendPayloadJSON(std::string& out, const SessionOpenedPayload& p) {
  out += '{';
  appendField(out, "sessionId", std::int64_t{p.SessionID}, true);
  out += '}';
}

void appendPayloadJSON(std::string& out, const AttachPayload& p) {
  out += '{';
  appendField(out, "sessionId", std::int64_t{p.SessionID}, true);
  appendField(out, "lastSeqAcked", std::int64_t{p.LastSeqAcked});
  out += '}';
}

void appendPayloadJSON(std::string& out, const ResizePayload& p) {
  out += '{';
  appendField(out, "sessionId", std::int64_t{p.SessionID}, true);
  appendField(out, "cols", p.Cols);
  appendField(out, "rows", p.Rows);
  out += '}';
}

void appendPayloadJSON(std::string& out, const ExitPayload& p) {
  out += '{';
  appendField(out, "sessionId", std::int64_t{p.SessionID}, true);
  appendField(out, "code", std::int64_t{p.Code});
  out += '}';
}

void appendPayloadJSON(std::string& out, const TmuxSessionPayload& p) {
  out += '{';
  appendField(out, "name", p.Name, true);
  appendField(out, "windows", p.Windows);
  appendField(out, "attached", p.Attached);
  if (p.CreatedAt) appendField(out, "createdAt", *p.CreatedAt);
  out += '}';
}

void appendPayloadJSON(std::string& out, const TmuxSessionsPayload& p) {
  out += '{';
  appendKey(out, "available", true);
  out += p.Available ? "true" : "false";
  if (p.Backend) appendField(out, "backend", *p.Backend);
  if (p.Message) appendField(out, "message", *p.Message);
  appendKey(out, "sessions");
  out += '[';
  for (std::size_t i = 0; i < p.Sessions.size(); ++i) {
    if (i != 0) out += ',';
    appendPayloadJSON(out, p.Sessions[i]);
  }
  out += "]}";
}

void appendPayloadJSON(std::string& out, const TmuxAttachPayload& p) {
  out += '{';
  appendField(out, "name", p.Name, true);
  appendField(out, "cols", p.Cols);
  appendField(out, "rows", p.Rows);
  out += '}';
}

void appendPayloadJSON(std::string& out, const TmuxCreatePayload& p) {
  out += '{';
  appendField(out, "name", p.Name, true);
  appendField(out, "cols", p.Cols);
  appendField(out, "rows", p.Rows);
  out += '}';
}

void appendPayloadJSON(std::string& out, const TmuxKillPayload& p) {
  out += '{';
  appendField(out, "name", p.Name, true);
  out += '}';
}

void appendPayloadJSON(std::string& out, const TmuxRenamePayload& p) {
  out += '{';
  appendField(out, "oldName", p.OldName, true);
  appendField(out, "newName", p.NewName);
  out += '}';
}

// ---- Binary frames.

namespace {

std::uint8_t* putU32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
  return p + 4;
}

std::uint32_t getU32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

// A new buffer of header + data: one allocation, the data copied once (the
// header is built apart so only its 9 or 5 bytes are ever zero-filled).
template <std::size_t N>
Bytes frame(const std::uint8_t (&header)[N], ByteView data) {
  Bytes out;
  out.reserve(N + data.size());
  out.resize(N);
  std::memcpy(out.data(), header, N);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

}  // namespace

Bytes encodeOutput(std::uint32_t sessionID, std::uint32_t seq, ByteView data) {
  std::uint8_t header[kOutputHeaderSize];
  header[0] = kOutputFrameType;
  putU32(putU32(header + 1, sessionID), seq);
  return frame(header, data);
}

Result<DecodedInput> decodeInput(ByteView message) {
  if (message.size() < kInputHeaderSize || message[0] != kInputFrameType) {
    return fail(std::string(kNotAnInputFrame));
  }
  return DecodedInput{getU32(message.data() + 1),
                      Bytes(message.begin() + kInputHeaderSize, message.end())};
}

Bytes encodeInput(std::uint32_t sessionID, ByteView data) {
  std::uint8_t header[kInputHeaderSize];
  header[0] = kInputFrameType;
  putU32(header + 1, sessionID);
  return frame(header, data);
}

DecodedOutput decodeOutput(ByteView message) {
  if (message.size() < kOutputHeaderSize || message[0] != kOutputFrameType) return {};
  return DecodedOutput{true, getU32(message.data() + 1), getU32(message.data() + 5),
                       message.subspan(kOutputHeaderSize)};
}

}  // namespace tarnwick
