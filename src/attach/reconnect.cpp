#include "attach/reconnect.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdio>
#include <optional>

#include "attach/handshake.hpp"
#include "protocol/protocol.hpp"
#include "protocol/sealed_connection.hpp"
#include "support/format.hpp"
#include "support/output.hpp"
#include "support/runtime.hpp"

namespace tarnwick {
namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
using Clock = std::chrono::steady_clock;

// A dial that the user's leaving does not wait for: the dial runs on its
// own, and one that completes after nobody waits any more has its
// connection dropped with the race.
struct DialRace {
  std::optional<net::WebSocketDial> Result;
  asio::steady_timer Done{ioContext(), Clock::time_point::max()};
};

asio::awaitable<void> runDial(std::shared_ptr<DialRace> race, net::HttpClient& client, AgentConfig config,
                              machineEntry target) {
  auto dialled = co_await dialRelay(client, config, target);
  race->Result = std::move(dialled);
  race->Done.cancel();
}

// Waits, ending early when outage is cancelled.
asio::awaitable<void> pause(const std::shared_ptr<CancelScope>& outage, Clock::duration length) {
  asio::steady_timer timer(ioContext(), length);
  CancelScope::Hook hook(outage, [&timer] { timer.cancel(); });
  (void)co_await timer.async_wait(kTuple);
}

enum class Verdict { Back, Again, Refused, Ended };

struct Attempt {
  Verdict How = Verdict::Again;
  std::shared_ptr<WebSocketConnection> Connection;
  std::optional<Error> Why;

  static Attempt back(std::shared_ptr<WebSocketConnection> conn) { return {Verdict::Back, std::move(conn), {}}; }
  static Attempt ended() { return {Verdict::Ended, nullptr, {}}; }
  static Attempt failed(bool refused, Error why) {
    return {refused ? Verdict::Refused : Verdict::Again, nullptr, std::move(why)};
  }
};

asio::awaitable<Attempt> tryOnce(const std::shared_ptr<CancelScope>& outage, const AgentConfig& config,
                                 const machineEntry& target, net::HttpClient& client, ByteView secret,
                                 SessionPoint point) {
  auto race = std::make_shared<DialRace>();
  asio::co_spawn(ioContext(), runDial(race, client, config, target), asio::detached);
  {
    CancelScope::Hook hook(outage, [race] { race->Done.cancel(); });
    while (!race->Result && !outage->cancelled()) (void)co_await race->Done.async_wait(kTuple);
  }
  if (!race->Result) co_return Attempt::ended();
  net::WebSocketDial& dial = *race->Result;
  if (!dial.Connection) {
    // 401: the controller token is no longer taken; 403: the machine is no
    // longer on this account (it was a moment ago). 502 (offline for now)
    // and failures without an answer may pass.
    if (dial.HTTPStatus == 403) {
      co_return Attempt::failed(true, Error(quote(target.Name) + " was removed from the account"));
    }
    co_return Attempt::failed(dial.HTTPStatus == 401, relayRefusal(dial, target));
  }
  // Sealed like the first connection, with keys of its own.
  std::shared_ptr<WebSocketConnection> conn = std::make_shared<SealedConnection>(std::move(*dial.Connection));
  conn->setReadLimit(kMaxMessageBytes);
  auto authed = co_await wsAuth(outage, conn, secret);
  if (outage->cancelled()) co_return Attempt::ended();
  if (!authed) {
    // The agent refusing the secret will refuse it again.
    const bool refused = authed.error().message().starts_with("auth rejected: ");
    co_return Attempt::failed(refused, authed.error());
  }
  auto resumed = co_await wsResume(outage, conn, point);
  if (outage->cancelled()) co_return Attempt::ended();
  if (!resumed) {
    const bool refused = resumed.error().message().starts_with("resume refused: ");
    co_return Attempt::failed(refused, resumed.error());
  }
  co_return Attempt::back(std::move(conn));
}

}  // namespace

asio::awaitable<Result<>> wsResume(std::shared_ptr<CancelScope> scope, std::shared_ptr<WebSocketConnection> conn,
                                   SessionPoint point) {
  CancelScope::Hook hook(scope, [conn] { conn->drop(); });
  // The exchange's limit: the connection is dropped when it passes.
  asio::steady_timer limit(ioContext(), kResumeLimit);
  bool expired = false;
  limit.async_wait([&expired, weak = std::weak_ptr(conn)](boost::system::error_code ec) {
    if (ec) return;
    expired = true;
    if (auto c = weak.lock()) c->drop();
  });
  struct CancelTimer {
    asio::steady_timer& timer;
    ~CancelTimer() { timer.cancel(); }
  } cancelTimer{limit};
  auto explain = [&](const Error& why) {
    return expired ? Error("timed out after " + formatDuration(kResumeLimit)) : why;
  };

  const std::string message = encodeClientMessage(kTypeAttach, AttachPayload{point.ID, point.LastSeq});
  auto sent = co_await conn->write(MessageKind::Text, asBytes(message), kResumeLimit);
  if (!sent) co_return fail(explain(sent.error()).wrap("write attach"));
  for (;;) {
    auto got = co_await conn->read();
    if (!got) co_return fail(explain(got.error()).wrap("waiting for the session"));
    if (got->Kind != MessageKind::Text) continue;
    auto envelope = decodeServerMessage(got->Data);
    if (!envelope) continue;
    if (envelope->Type == kTypeSessionOpened) {
      if (decodePayload<SessionOpenedPayload>(envelope->Payload).SessionID == point.ID) co_return Result<>{};
      continue;
    }
    if (envelope->Type == kTypeError) {
      co_return fail("resume refused: " + decodePayload<ServerErrorPayload>(envelope->Payload).Message);
    }
  }
}

asio::awaitable<Result<std::shared_ptr<WebSocketConnection>>> reconnect(
    std::shared_ptr<CancelScope> scope, const AgentConfig& config, const machineEntry& target,
    net::HttpClient& client, ByteView secret, SessionPoint point, Keyboard& keyboard) {
  writeText(stderr, "\r\n" + std::string(kLinkLost) + "\r\n");
  auto outage = CancelScope::make(scope);
  keyboard.linkDown(outage);
  Clock::duration wait = kFirstRetryPause;
  // The first try at once: a cut connection comes back in no time.
  for (bool first = true;; first = false) {
    if (!first) {
      co_await pause(outage, wait);
      wait = std::min<Clock::duration>(wait * 2, kLongestRetryPause);
    }
    if (outage->cancelled()) co_return nullptr;
    Attempt attempt = co_await tryOnce(outage, config, target, client, secret, point);
    switch (attempt.How) {
      case Verdict::Back:
        writeText(stderr, std::string(kLinkBack) + "\r\n");
        co_return std::move(attempt.Connection);
      case Verdict::Refused: {
        Error why = std::move(*attempt.Why);
        // The agent's answer for a session it no longer holds: its shell
        // ended, or the agent itself restarted.
        if (why.message() == "resume refused: no such session") {
          why = Error("the remote session is gone (its shell ended, or the machine's agent restarted)");
        }
        co_return fail(std::move(why));
      }
      case Verdict::Ended: co_return nullptr;
      case Verdict::Again: break;
    }
  }
}

asio::awaitable<Result<AttachEnd>> keepAttached(std::shared_ptr<CancelScope> scope,
                                                std::shared_ptr<WebSocketConnection>& conn, const AgentConfig& config,
                                                const machineEntry& target, net::HttpClient& client, ByteView secret,
                                                SessionPoint point, AttachOptions options) {
  auto keyboard = Keyboard::start();
  struct CloseOnReturn {
    std::shared_ptr<Keyboard> keyboard;
    ~CloseOnReturn() { keyboard->close(); }
  } closeOnReturn{keyboard};
  for (;;) {
    auto pumped = co_await pumpSession(scope, conn, point, keyboard);
    if (!pumped) co_return fail(pumped.error());
    if (pumped->How == PumpEnd::RemoteExit) co_return AttachEnd::RemoteExit;
    if (pumped->How == PumpEnd::Left) co_return AttachEnd::Left;
    if (pumped->How == PumpEnd::InputEnded) co_return AttachEnd::InputEnded;
    if (!options.Reconnect) {
      if (pumped->Lost) co_return fail(*pumped->Lost);
      co_return AttachEnd::Closed;
    }
    conn->drop();
    auto back = co_await reconnect(scope, config, target, client, secret, point, *keyboard);
    if (!back) co_return fail(back.error());
    if (!*back) co_return keyboard->end() == Keyboard::End::InputEnded ? AttachEnd::InputEnded : AttachEnd::Left;
    conn = std::move(*back);
  }
}

}  // namespace tarnwick
