// The attach handshake: the dial through the backend's client relay, the
// client side of authentication and of opening a shell session, and the
// console in raw mode around the terminal pump.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "attach/machines.hpp"
#include "attach/reconnect.hpp"
#include "attach/scope.hpp"
#include "config/config.hpp"
#include "net/http_client.hpp"
#include "net/websocket.hpp"
#include "support/bytes.hpp"
#include "support/error.hpp"

namespace tarnwick {

inline constexpr std::chrono::seconds kAuthLimit{10};
inline constexpr std::chrono::seconds kOpenSessionLimit{15};

// <backend as ws:// or wss://>/client/ws/<id escaped as one path segment>.
std::string relayURL(std::string_view backendURL, std::string_view machineID);

// Sends "auth" for the attach device id, signed with the target's secret
// and offering a sealed session, and waits for "authOk", whose proof of the
// secret it checks; from then on conn (a SealedConnection) seals. Send and
// wait share one limit of 10 seconds.
boost::asio::awaitable<Result<>> wsAuth(std::shared_ptr<CancelScope> scope, std::shared_ptr<WebSocketConnection> conn,
                                        ByteView secret);

// Sends "openSession" with the size and waits for "sessionOpened" (15
// seconds for both); the new session's id.
boost::asio::awaitable<Result<std::uint32_t>> wsOpenSession(std::shared_ptr<CancelScope> scope,
                                                            std::shared_ptr<WebSocketConnection> conn,
                                                            std::int64_t cols, std::int64_t rows);

// The WebSocket dial through the backend's client relay, with the
// controller token; the answer's status says how a refusal came.
boost::asio::awaitable<net::WebSocketDial> dialRelay(net::HttpClient& client, const AgentConfig& config,
                                                     const machineEntry& target);

// A failed dial in words: 401, 403 and 502 by what they mean, anything else
// as "dial relay: %w".
Error relayRefusal(const net::WebSocketDial& dial, const machineEntry& target);

// The whole attach to the chosen machine, from the dial to the end of the
// last pump. Standard input's console mode is back as it was whenever this
// returns.
boost::asio::awaitable<Result<AttachEnd>> runAttachSession(const AgentConfig& config, const machineEntry& target,
                                                           net::HttpClient& client, AttachOptions options = {});

}  // namespace tarnwick
