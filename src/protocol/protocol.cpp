#include "protocol/protocol.hpp"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <charconv>
#include <cmath>
#include <concepts>
#include <cstring>
#include <limits>
#include <new>
#include <tuple>

#include "support/ascii.hpp"
#include "support/json_text.hpp"

namespace tarnwick {

namespace json = boost::json;

namespace {

// ---- Field tables: for each payload record its JSON keys, in the order
// they are written. An optional member is written only when present; every
// other member always. Reading and writing both go by these tables.

template <class R, class T>
struct Field {
  std::string_view Key;
  T R::*Member;
};

constexpr auto fieldsOf(const AuthPayload&) {
  return std::tuple{Field{"deviceId", &AuthPayload::DeviceID}, Field{"nonce", &AuthPayload::Nonce},
                    Field{"timestamp", &AuthPayload::Timestamp}, Field{"hmac", &AuthPayload::HMAC},
                    Field{"sealKey", &AuthPayload::SealKey}};
}
constexpr auto fieldsOf(const AuthOkPayload&) {
  return std::tuple{Field{"serverVersion", &AuthOkPayload::ServerVersion},
                    Field{"sealKey", &AuthOkPayload::SealKey}, Field{"sealProof", &AuthOkPayload::SealProof}};
}
constexpr auto fieldsOf(const AuthFailPayload&) { return std::tuple{Field{"reason", &AuthFailPayload::Reason}}; }
constexpr auto fieldsOf(const ServerInfoPayload&) {
  return std::tuple{Field{"os", &ServerInfoPayload::OS}, Field{"host", &ServerInfoPayload::Host},
                    Field{"version", &ServerInfoPayload::Version},
                    Field{"defaultShell", &ServerInfoPayload::DefaultShell}};
}
constexpr auto fieldsOf(const ServerErrorPayload&) {
  return std::tuple{Field{"message", &ServerErrorPayload::Message}};
}
constexpr auto fieldsOf(const OpenSessionPayload&) {
  return std::tuple{Field{"cols", &OpenSessionPayload::Cols}, Field{"rows", &OpenSessionPayload::Rows},
                    Field{"cwd", &OpenSessionPayload::Cwd}, Field{"shell", &OpenSessionPayload::Shell}};
}
constexpr auto fieldsOf(const SessionOpenedPayload&) {
  return std::tuple{Field{"sessionId", &SessionOpenedPayload::SessionID}};
}
constexpr auto fieldsOf(const AttachPayload&) {
  return std::tuple{Field{"sessionId", &AttachPayload::SessionID},
                    Field{"lastSeqAcked", &AttachPayload::LastSeqAcked}};
}
constexpr auto fieldsOf(const ResizePayload&) {
  return std::tuple{Field{"sessionId", &ResizePayload::SessionID}, Field{"cols", &ResizePayload::Cols},
                    Field{"rows", &ResizePayload::Rows}};
}
constexpr auto fieldsOf(const ExitPayload&) {
  return std::tuple{Field{"sessionId", &ExitPayload::SessionID}, Field{"code", &ExitPayload::Code}};
}
constexpr auto fieldsOf(const TmuxSessionPayload&) {
  return std::tuple{Field{"name", &TmuxSessionPayload::Name}, Field{"windows", &TmuxSessionPayload::Windows},
                    Field{"attached", &TmuxSessionPayload::Attached},
                    Field{"createdAt", &TmuxSessionPayload::CreatedAt}};
}
constexpr auto fieldsOf(const TmuxSessionsPayload&) {
  return std::tuple{Field{"available", &TmuxSessionsPayload::Available},
                    Field{"backend", &TmuxSessionsPayload::Backend},
                    Field{"message", &TmuxSessionsPayload::Message},
                    Field{"sessions", &TmuxSessionsPayload::Sessions}};
}
constexpr auto fieldsOf(const TmuxAttachPayload&) {
  return std::tuple{Field{"name", &TmuxAttachPayload::Name}, Field{"cols", &TmuxAttachPayload::Cols},
                    Field{"rows", &TmuxAttachPayload::Rows}};
}
constexpr auto fieldsOf(const TmuxCreatePayload&) {
  return std::tuple{Field{"name", &TmuxCreatePayload::Name}, Field{"cols", &TmuxCreatePayload::Cols},
                    Field{"rows", &TmuxCreatePayload::Rows}};
}
constexpr auto fieldsOf(const TmuxKillPayload&) { return std::tuple{Field{"name", &TmuxKillPayload::Name}}; }
constexpr auto fieldsOf(const TmuxRenamePayload&) {
  return std::tuple{Field{"oldName", &TmuxRenamePayload::OldName}, Field{"newName", &TmuxRenamePayload::NewName}};
}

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
  bool ascii = true;
  if (key.size() == field.size()) {
    for (std::size_t i = 0; i < key.size(); ++i) {
      const auto c = static_cast<unsigned char>(key[i]);
      if (c >= 0x80) {
        ascii = false;
        break;
      }
      if (asciiLower(key[i]) != asciiLower(field[i])) return false;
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

template <std::integral Int>
void take(const json::value& v, Int& field) {
  using L = std::numeric_limits<Int>;
  const auto n = integerIn(v, static_cast<std::int64_t>(L::min()), static_cast<std::int64_t>(L::max()));
  field = static_cast<Int>(n.value_or(0));
}

void take(const json::value& v, std::optional<std::int64_t>& field) {
  field = integerIn(v, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
}

// A vector of records: an element that is not an object is a zero entry;
// anything but an array (null included) is an empty list.
template <class R>
void readRecord(const json::value& v, R& out);
template <class R>
void take(const json::value& v, std::vector<R>& field) {
  field.clear();
  if (const auto* a = v.if_array()) {
    field.resize(a->size());
    for (std::size_t i = 0; i < a->size(); ++i) readRecord((*a)[i], field[i]);
  }
}

// Keys are visited in document order and the last key naming a field
// decides it, a wrong-typed one leaving it at zero: the same outcome as the
// parser gives two exactly equal keys (it keeps the last value). Unknown
// keys fall through.
template <class R>
void readRecord(const json::value& v, R& out) {
  const auto* obj = v.if_object();
  if (obj == nullptr) return;
  const auto fields = fieldsOf(out);
  for (const auto& kv : *obj) {
    const std::string_view key(kv.key().data(), kv.key().size());
    std::apply(
        [&](const auto&... field) {
          (void)((keyIs(key, field.Key) && (take(kv.value(), out.*field.Member), true)) || ...);
        },
        fields);
  }
}

// Parses a JSON text into a value allocated from the resource; nothing on
// any failure. A lone surrogate escape reads as U+FFFD. Never throws.
std::optional<json::value> parseJSON(std::string_view text, const json::storage_ptr& sp) {
  try {
    const auto mended = replaceLoneSurrogates(text);
    if (mended) text = *mended;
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
  bool typeWrong = false;
  json::value* payload = nullptr;
  for (auto& kv : v->as_object()) {
    if (keyIs(kv.key(), "type")) {
      if (const auto* s = kv.value().if_string()) {
        m.Type.assign(s->data(), s->size());
      } else {  // a later string does not mend it
        typeWrong = true;
      }
    } else if (keyIs(kv.key(), "payload")) {
      payload = &kv.value();
    }
  }
  // A missing "type" reads as the empty type, which no message has.
  if (typeWrong) return fail(std::string(kBadJSON));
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

void appendValue(std::string& out, std::string_view text) { appendJsonString(out, text); }

void appendValue(std::string& out, bool b) { out += b ? "true" : "false"; }

template <std::integral Int>
void appendValue(std::string& out, Int n) {
  char digits[24];
  const auto r = std::to_chars(digits, digits + sizeof digits, static_cast<std::int64_t>(n));
  out.append(digits, r.ptr);
}

template <class R>
void appendRecord(std::string& out, const R& record);

// A list is always written, as [] when empty.
template <class R>
void appendValue(std::string& out, const std::vector<R>& list) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i != 0) out += ',';
    appendRecord(out, list[i]);
  }
  out += ']';
}

template <class T>
void appendMember(std::string& out, std::string_view key, const T& value, bool& first) {
  if (!first) out += ',';
  first = false;
  out += '"';
  out += key;  // the tables' keys need no escaping
  out += "\":";
  appendValue(out, value);
}

template <class T>
void appendMember(std::string& out, std::string_view key, const std::optional<T>& value, bool& first) {
  if (value) appendMember(out, key, *value, first);
}

template <class R>
void appendRecord(std::string& out, const R& record) {
  out += '{';
  bool first = true;
  std::apply([&](const auto&... field) { (appendMember(out, field.Key, record.*field.Member, first), ...); },
             fieldsOf(record));
  out += '}';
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

void appendPayloadJSON(std::string& out, const AuthPayload& p) { appendRecord(out, p); }
void appendPayloadJSON(std::string& out, const AuthOkPayload& p) { appendRecord(out, p); }
void appendPayloadJSON(std::string& out, const AuthFailPayload& p) { appendRecord(out, p); }
void appendPayloadJSON(std::string& out, const ServerInfoPayload& p) { appendRecord(out, p); }
void appendPayloadJSON(std::string& out, const ServerErrorPayload& p) { appendRecord(out, p); }
void appendPayloadJSON(std::string& out, const OpenSessionPayload& p) { appendRecord(out, p); }
void appendPayloadJSON(std::string& out, const SessionOpenedPayload& p) { appendRecord(out, p); }
void appendPayloadJSON(std::string& out, const AttachPayload& p) { appendRecord(out, p); }
void appendPayloadJSON(std::string& out, const ResizePayload& p) { appendRecord(out, p); }
void appendPayloadJSON(std::string& out, const ExitPayload& p) { appendRecord(out, p); }
void appendPayloadJSON(std::string& out, const TmuxSessionsPayload& p) { appendRecord(out, p); }
void appendPayloadJSON(std::string& out, const TmuxSessionPayload& p) { appendRecord(out, p); }
void appendPayloadJSON(std::string& out, const TmuxAttachPayload& p) { appendRecord(out, p); }
void appendPayloadJSON(std::string& out, const TmuxCreatePayload& p) { appendRecord(out, p); }
void appendPayloadJSON(std::string& out, const TmuxKillPayload& p) { appendRecord(out, p); }
void appendPayloadJSON(std::string& out, const TmuxRenamePayload& p) { appendRecord(out, p); }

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
