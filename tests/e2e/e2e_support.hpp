// Helpers shared by the end-to-end tests of the agent.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/agent_process.hpp"
#include "common/ws_client.hpp"

namespace tarnwick::testing {

// A connected client, or an exception that fails the test.
inline std::unique_ptr<WsTestClient> mustConnect(const AgentProcess& agent, const ClientOptions& options = {}) {
  auto client = WsTestClient::connect(agent.port(), options);
  if (!client) throw std::runtime_error("connect: " + client.error().message());
  return std::move(*client);
}

// A connected and authenticated client.
inline std::unique_ptr<WsTestClient> mustAuthenticate(const AgentProcess& agent) {
  auto client = mustConnect(agent);
  auto info = client->authenticate(agent.secret());
  if (!info) throw std::runtime_error("authenticate: " + info.error().message());
  return client;
}

// Opens a session running program (a shell by default); its id.
inline std::uint32_t mustOpen(WsTestClient& client, std::optional<std::string> program = "/bin/sh",
                              std::int64_t cols = 80, std::int64_t rows = 24) {
  auto id = client.openSession(cols, rows, std::move(program));
  if (!id) throw std::runtime_error("openSession: " + id.error().message());
  return *id;
}

// Opens a session while session previous is current: the agent closes the
// previous one, and its "exit" (code 1, the program was ended) and the new
// "sessionOpened" may come in either order. The new session's id.
inline std::uint32_t mustReopen(WsTestClient& client, std::uint32_t previous,
                                std::optional<std::string> program = "/bin/sh") {
  OpenSessionPayload request{80, 24, std::nullopt, std::move(program)};
  if (!client.send(kTypeOpenSession, request)) throw std::runtime_error("openSession: send failed");
  std::optional<std::uint32_t> opened;
  bool exited = false;
  while (!opened || !exited) {
    auto message = client.nextText(std::chrono::seconds(10));
    if (!message) throw std::runtime_error("openSession: " + message.error().message());
    if (message->Type == kTypeSessionOpened && !opened) {
      opened = decodePayload<SessionOpenedPayload>(message->Payload).SessionID;
    } else if (message->Type == kTypeExit && !exited) {
      auto exit = decodePayload<ExitPayload>(message->Payload);
      EXPECT_EQ(exit.SessionID, previous);
      EXPECT_EQ(exit.Code, 1);
      exited = true;
    } else {
      throw std::runtime_error("openSession: unexpected " + client.lastText());
    }
  }
  return *opened;
}

// The next text message must be an "error" with exactly this message.
inline void expectError(WsTestClient& client, std::string_view message) {
  auto error = client.expect<ServerErrorPayload>(kTypeError);
  ASSERT_TRUE(error) << error.error().message();
  EXPECT_EQ(error->Message, message);
}

// A session leaves the registry once its program has ended and its exit
// report is sent; an "attach" shortly after the report may still find it.
// Tries "attach" until the answer is "no such session" (bounded).
inline void expectSessionGone(WsTestClient& client, std::uint32_t id) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    ASSERT_TRUE(client.send(kTypeAttach, AttachPayload{id, 0}));
    auto answer = client.nextText();
    ASSERT_TRUE(answer) << answer.error().message();
    if (answer->Type == kTypeError) {
      EXPECT_EQ(decodePayload<ServerErrorPayload>(answer->Payload).Message, "no such session");
      return;
    }
    ASSERT_EQ(answer->Type, kTypeSessionOpened);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "session " << id << " is still registered";
}

// The next text message must be "pong": nothing else was answered before it.
inline void expectPongNext(WsTestClient& client) {
  ASSERT_TRUE(client.send(kTypePing));
  auto pong = client.expectType(kTypePong);
  EXPECT_TRUE(pong) << pong.error().message();
}

}  // namespace tarnwick::testing
