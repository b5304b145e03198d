// Bringing a lost attach link back: the relay dialled again with a growing
// pause, the agent authenticated again, and the same session resumed after
// the last output chunk shown, so that exactly what was missed follows.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

#include "attach/machines.hpp"
#include "attach/pump.hpp"
#include "attach/scope.hpp"
#include "config/config.hpp"
#include "net/http_client.hpp"
#include "net/websocket.hpp"
#include "support/bytes.hpp"
#include "support/error.hpp"

namespace tarnwick {

struct AttachOptions {
  // A lost link is dialled again and the session resumed; off, a lost link
  // ends the attach (status 0 after close 1000 or 1001, else "ws read").
  bool Reconnect = true;
};

// How an attach ended, when it ended without a failure.
enum class AttachEnd {
  RemoteExit,  // the remote shell exited
  Left,        // tilde, full stop
  InputEnded,  // the end of standard input
  Closed,      // without reconnecting: the peer closed with 1000 or 1001
};

inline constexpr std::chrono::seconds kResumeLimit{15};
inline constexpr std::chrono::milliseconds kFirstRetryPause{250};
inline constexpr std::chrono::seconds kLongestRetryPause{5};

inline constexpr std::string_view kLinkLost = "[tarnwick] connection lost; reconnecting\u2026";
inline constexpr std::string_view kLinkBack = "[tarnwick] reconnected";

// Sends "attach" for the session with the last chunk shown and waits for
// "sessionOpened" (send and wait share 15 seconds). An "error" answer, such
// as "no such session", fails with "resume refused: %s".
boost::asio::awaitable<Result<>> wsResume(std::shared_ptr<CancelScope> scope, std::shared_ptr<WebSocketConnection> conn,
                                          SessionPoint point);

// Says the link is lost, then tries until the session is back: a new
// connection with the session resumed on it. Tries again after what may
// pass (no connection, the hub restarting, the machine offline for now, a
// time limit); fails on what will not (the controller token refused, the
// machine gone from the account, the agent refusing the secret, the
// session gone). A null connection: the user ended the attach meanwhile.
boost::asio::awaitable<Result<std::shared_ptr<WebSocketConnection>>> reconnect(
    std::shared_ptr<CancelScope> scope, const AgentConfig& config, const machineEntry& target,
    net::HttpClient& client, ByteView secret, SessionPoint point, Keyboard& keyboard);

// Pumps the session over conn, and over each new link after a lost one,
// until the attach ends; conn is always the link in use. One keyboard,
// started here and closed on return, feeds every pump in turn.
boost::asio::awaitable<Result<AttachEnd>> keepAttached(std::shared_ptr<CancelScope> scope,
                                                       std::shared_ptr<WebSocketConnection>& conn,
                                                       const AgentConfig& config, const machineEntry& target,
                                                       net::HttpClient& client, ByteView secret, SessionPoint point,
                                                       AttachOptions options);

}  // namespace tarnwick
