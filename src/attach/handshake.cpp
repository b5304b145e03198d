#include "attach/handshake.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/grammar/alnum_chars.hpp>
#include <boost/url/grammar/lut_chars.hpp>

#include <cstdio>

#include "attach/pump.hpp"
#include "attach/reconnect.hpp"
#include "backend/client.hpp"
#include "pairing/pairing.hpp"
#include "platform/console.hpp"
#include "protocol/protocol.hpp"
#include "protocol/sealed_connection.hpp"
#include "support/format.hpp"
#include "support/output.hpp"
#include "support/runtime.hpp"

namespace tarnwick {
namespace {

namespace urls = boost::urls;
using Clock = std::chrono::steady_clock;

// What stays unescaped in a path segment: letters, digits and @ - _ . ~ $ &
// + : =. Everything else, the slash included, becomes %XX.
constexpr urls::grammar::lut_chars kSegmentChars = urls::grammar::alnum_chars + urls::grammar::lut_chars("@-_.~$&+:=");

// A time limit over one exchange: when it passes, the connection is dropped,
// which ends the pending read or write; the failure then reads as a time-out.
class ExchangeLimit {
 public:
  ExchangeLimit(const std::shared_ptr<WebSocketConnection>& conn, Clock::duration limit)
      : deadline_(Clock::now() + limit), limit_(limit), expired_(std::make_shared<bool>(false)) {
    timer_.expires_at(deadline_);
    timer_.async_wait([expired = expired_, weak = std::weak_ptr(conn)](boost::system::error_code ec) {
      if (ec) return;
      *expired = true;
      if (auto c = weak.lock()) c->drop();
    });
  }
  ~ExchangeLimit() { timer_.cancel(); }

  Clock::duration left() const { return std::max(deadline_ - Clock::now(), Clock::duration::zero()); }
  Error explain(const Error& why) const {
    if (!*expired_) return why;
    return Error("timed out after " + formatDuration(limit_));
  }

 private:
  Clock::time_point deadline_;
  Clock::duration limit_;
  std::shared_ptr<bool> expired_;
  boost::asio::steady_timer timer_{ioContext()};
};

}  // namespace

std::string relayURL(std::string_view backendURL, std::string_view machineID) {
  return webSocketBaseURL(normalizeBackendURL(backendURL)) + "/client/ws/" + urls::encode(machineID, kSegmentChars);
}

asio::awaitable<Result<>> wsAuth(std::shared_ptr<CancelScope> scope, std::shared_ptr<WebSocketConnection> conn,
                                 ByteView secret) {
  CancelScope::Hook hook(scope, [conn] { conn->drop(); });
  // The session is sealed end to end: the offer rides in "auth", and an
  // agent that cannot prove the secret in "authOk" is refused.
  auto sealed = std::dynamic_pointer_cast<SealedConnection>(conn);
  if (!sealed) co_return fail("connection cannot be sealed");
  auto offer = SealOffer::create();
  if (!offer) co_return fail(offer.error());
  auto payload = makeAuthPayload(secret, kAttachDeviceID);
  if (!payload) co_return fail(payload.error().wrap("nonce"));
  payload->SealKey = offer->sealKey();
  ExchangeLimit limit(conn, kAuthLimit);
  const std::string message = encodeClientMessage(kTypeAuth, *payload);
  auto sent = co_await conn->write(MessageKind::Text, asBytes(message), limit.left());
  if (!sent) co_return fail(limit.explain(sent.error()).wrap("write auth"));
  for (;;) {
    auto got = co_await conn->read();
    if (!got) co_return fail(limit.explain(got.error()).wrap("read auth response"));
    if (got->Kind != MessageKind::Text) continue;
    auto envelope = decodeServerMessage(got->Data);
    if (!envelope) continue;
    if (envelope->Type == kTypeAuthOk) {
      auto sealer = offer->accept(secret, *payload, decodePayload<AuthOkPayload>(envelope->Payload));
      if (!sealer) co_return fail(sealer.error());
      sealed->startSealing(std::move(*sealer));
      co_return Result<>{};
    }
    if (envelope->Type == kTypeAuthFail) {
      co_return fail("auth rejected: " + decodePayload<AuthFailPayload>(envelope->Payload).Reason);
    }
    if (envelope->Type == kTypeError) {
      co_return fail("agent error during auth: " + decodePayload<ServerErrorPayload>(envelope->Payload).Message);
    }
  }
}

asio::awaitable<Result<std::uint32_t>> wsOpenSession(std::shared_ptr<CancelScope> scope,
                                                     std::shared_ptr<WebSocketConnection> conn, std::int64_t cols,
                                                     std::int64_t rows) {
  CancelScope::Hook hook(scope, [conn] { conn->drop(); });
  OpenSessionPayload open;
  open.Cols = cols;
  open.Rows = rows;
  const std::string message = encodeClientMessage(kTypeOpenSession, open);
  ExchangeLimit limit(conn, kOpenSessionLimit);
  auto sent = co_await conn->write(MessageKind::Text, asBytes(message), limit.left());
  if (!sent) co_return fail(limit.explain(sent.error()).wrap("write openSession"));
  for (;;) {
    auto got = co_await conn->read();
    if (!got) co_return fail(limit.explain(got.error()).wrap("waiting for sessionOpened"));
    if (got->Kind != MessageKind::Text) continue;
    auto envelope = decodeServerMessage(got->Data);
    if (!envelope) continue;
    if (envelope->Type == kTypeSessionOpened) {
      co_return decodePayload<SessionOpenedPayload>(envelope->Payload).SessionID;
    }
    if (envelope->Type == kTypeError) {
      co_return fail("openSession refused: " + decodePayload<ServerErrorPayload>(envelope->Payload).Message);
    }
  }
}

asio::awaitable<net::WebSocketDial> dialRelay(net::HttpClient& client, const AgentConfig& config,
                                              const machineEntry& target) {
  net::HeaderList headers;
  headers.emplace_back("Authorization", "Bearer " + config.SessionToken);
  co_return co_await client.dialWebSocket(relayURL(config.BackendURL, target.ID), std::move(headers));
}

Error relayRefusal(const net::WebSocketDial& dial, const machineEntry& target) {
  if (dial.HTTPStatus == 401) return Error(std::string(kSessionExpired));
  if (dial.HTTPStatus == 403) return Error("forbidden \u2014 this machine isn't owned by your account");
  if (dial.HTTPStatus == 502) return Error(quote(target.Name) + " is offline \u2014 start 'tarnwick serve' on it first");
  return dial.Connection.error().wrap("dial relay");
}

namespace {

// The way out of an attach, in this order: the console mode back, the
// connection dropped, the scope cancelled.
struct WayOut {
  std::shared_ptr<CancelScope> scope;
  std::shared_ptr<WebSocketConnection> conn;
  std::unique_ptr<platform::RawMode> raw;
  WayOut(std::shared_ptr<CancelScope> s) : scope(std::move(s)) {}
  WayOut(const WayOut&) = delete;
  WayOut& operator=(const WayOut&) = delete;
  ~WayOut() {
    if (raw) raw->restore();
    if (conn) conn->drop();
    scope->cancel();
  }
};

}  // namespace

asio::awaitable<Result<AttachEnd>> runAttachSession(const AgentConfig& config, const machineEntry& target,
                                                    net::HttpClient& client, AttachOptions options) {
  auto secret = decodePairingSecret(target.PairingSecret);
  if (!secret || secret->size() != kSecretSize) {
    co_return fail("target has no usable pairing secret (re-pair it from the phone)");
  }
  WayOut out(CancelScope::make());
  auto dialled = co_await dialRelay(client, config, target);
  if (!dialled.Connection) co_return fail(relayRefusal(dialled, target));
  // Sealed once wsAuth has checked the agent's proof.
  out.conn = std::make_shared<SealedConnection>(std::move(*dialled.Connection));
  out.conn->setReadLimit(kMaxMessageBytes);

  if (!platform::isTerminal(stdin)) co_return fail("tarnwick attach needs a TTY on stdin");
  auto size = platform::terminalSize();
  if (!size) co_return fail(size.error().wrap("get terminal size"));

  auto authed = co_await wsAuth(out.scope, out.conn, *secret);
  if (!authed) co_return fail(authed.error());
  auto sessionID = co_await wsOpenSession(out.scope, out.conn, size->Cols, size->Rows);
  if (!sessionID) co_return fail(sessionID.error());

  writeText(stderr, "[tarnwick] attached to " + quote(target.Name) + ". Press '~.' at start of line to disconnect.\n");

  auto raw = platform::RawMode::enter();
  if (!raw) co_return fail(raw.error().wrap("raw mode"));
  out.raw = std::move(*raw);

  co_return co_await keepAttached(out.scope, out.conn, config, target, client, *secret, SessionPoint{*sessionID, 0},
                                  options);
}

}  // namespace tarnwick
