// What the attach tests share: a logged-in controller installation that
// points at a fake backend, a scripted agent on the backend's relay, and the
// attach command run under a real pseudo terminal by a small shell script
// that records the terminal settings before and after.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/environment.hpp"
#include "common/fake_backend.hpp"
#include "common/process.hpp"
#include "common/temp_dir.hpp"
#include "common/terminal.hpp"
#include "common/ws_client.hpp"
#include "pairing/pairing.hpp"
#include "protocol/seal.hpp"
#include "support/base64.hpp"

namespace tarnwick::testing {

inline const std::string kTargetID = "5b0c6a1e-7d7f-4c52-9b1a-2f0c6d9e8a11";
inline const std::string kTargetName = "target box";

inline Bytes targetSecret() {
  Bytes secret(32);
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(0xA0 + i);
  return secret;
}

inline std::string machineJSON(const std::string& id, const std::string& name, const std::string& extra = "") {
  return R"({"id":")" + id + R"(","name":")" + name + R"(","os":"linux","pairingSecret":")" +
         base64Encode(targetSecret()) + "\"" + extra + "}";
}

// This installation: logged in against the backend, with a controller
// token; APPDATA points at it for the test's length.
class Controller {
 public:
  explicit Controller(const FakeBackend& backend, bool withSessionToken = true)
      : env_({{"APPDATA", home_.path().string()}}) {
    std::string config = R"({"backendUrl":")" + backend.baseURL() +
                         R"(","machineId":"self-id","machineName":"here","agentToken":"agent-token",)"
                         R"("pairingSecret":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=")";
    if (withSessionToken) config += R"(,"sessionToken":"ctl-token")";
    config += "}";
    std::filesystem::create_directories(home_ / "tarnwick");
    writeFileForTest(home_ / "tarnwick" / "agent.json", config);
  }
  const TempDir& home() const { return home_; }

 private:
  TempDir home_;
  ScopedEnv env_;
};

// An agent that speaks to the relay as the test tells it to.
inline std::unique_ptr<WsTestClient> connectScriptedAgent(const FakeBackend& backend,
                                                          const std::string& machineID = kTargetID) {
  auto agent = WsTestClient::connect(
      backend.port(), ClientOptions().path("/agent/ws").header("X-Machine-ID", machineID).header(
                          "Authorization", "Bearer agent-token"));
  EXPECT_TRUE(agent) << agent.error().message();
  if (!agent) return nullptr;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (backend.connectedAgents() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(backend.connectedAgents(), 1u);
  return std::move(*agent);
}

// The next text message from the attach client, which must be of this type.
inline Result<ClientMessage> expectClientText(WsTestClient& agent, std::string_view type,
                                              std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  for (;;) {
    auto got = agent.receive(timeout);
    if (!got) return fail(got.error());
    if (got->Kind != MessageKind::Text) return fail("binary message while waiting for \"" + std::string(type) + "\"");
    auto message = decodeClientMessage(got->Data);
    if (!message) return fail("not an envelope: " + got->Data);
    if (message->Type != type) return fail("expected \"" + std::string(type) + "\", got " + got->Data);
    return message;
  }
}

// Answers the attach client's "auth" as an agent with the target's secret:
// "authOk" with the agent's half of the sealed handshake, then seals.
inline void answerSealed(WsTestClient& agent, const ClientMessage& auth, ByteView secret = targetSecret()) {
  auto payload = decodePayload<AuthPayload>(auth.Payload);
  auto answer = answerSealOffer(secret, payload);
  ASSERT_TRUE(answer) << answer.error().message();
  AuthOkPayload ok;
  ok.ServerVersion = "test";
  ok.SealKey = answer->SealKey;
  ok.SealProof = answer->SealProof;
  ASSERT_TRUE(agent.send(kTypeAuthOk, ok));
  agent.startSealing(std::move(answer->Seal));
}

// Answers the attach client's "auth" (checked against the target's secret)
// and "openSession"; the size it asked for.
inline OpenSessionPayload acceptAttach(WsTestClient& agent, std::uint32_t sessionID) {
  auto auth = expectClientText(agent, kTypeAuth);
  EXPECT_TRUE(auth) << auth.error().message();
  if (!auth) return {};
  auto payload = decodePayload<AuthPayload>(auth->Payload);
  EXPECT_EQ(payload.DeviceID, "tarnwick-attach");
  EXPECT_EQ(payload.Nonce.size(), 24u);
  EXPECT_EQ(verifyAuth(targetSecret(), payload.DeviceID, payload.Nonce, payload.Timestamp, payload.HMAC), "");
  EXPECT_TRUE(payload.SealKey.has_value());
  answerSealed(agent, *auth);
  EXPECT_TRUE(agent.send(kTypeServerInfo, ServerInfoPayload{"linux", "remote", "test", std::nullopt}));
  EXPECT_TRUE(agent.sendBinary(encodeOutput(sessionID, 1, asBytes("BEFORE-OPEN"))));
  auto open = expectClientText(agent, kTypeOpenSession);
  EXPECT_TRUE(open) << open.error().message();
  if (!open) return {};
  EXPECT_TRUE(agent.send(kTypeSessionOpened, SessionOpenedPayload{sessionID}));
  return decodePayload<OpenSessionPayload>(open->Payload);
}

// The attach command under a real terminal. The script records `stty -g`
// before and after, prints the attach's process id and its exit status.
class AttachRun {
 public:
  // pipeTo: a command the attach's standard output is piped into.
  explicit AttachRun(const std::vector<std::string>& attachArgs, const std::string& pipeTo = "") {
    std::string command = "'" + tarnwickBinary() + "' attach";
    for (const auto& a : attachArgs) command += " '" + a + "'";
    const std::string dir = folder_.path().string();
    std::string script = "cd '" + dir + "'; stty -g > before; ";
    if (pipeTo.empty()) {
      script += command + " </dev/tty & echo \"pid=$!\"; wait $!; echo \"status=$?\"; ";
    } else {
      script += command + " </dev/tty | " + pipeTo + "; echo \"status=${PIPESTATUS[0]}\"; ";
    }
    script += "stty -g > after; echo script-done";
    terminal_ = std::make_unique<Terminal>(std::vector<std::string>{"bash", "--norc", "--noprofile", "-c", script});
  }

  Terminal& terminal() { return *terminal_; }

  int pid() {
    terminal_->waitFor("pid=", std::chrono::seconds(10));
    return std::stoi(valueAfter(terminal_->output(), "pid"));
  }

  // The attach's exit status (128 + signal when a signal ended it), once
  // the script is done; nullopt when it did not end in time.
  std::optional<int> status(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    if (!terminal_->waitFor("script-done", timeout)) return std::nullopt;
    return std::stoi(valueAfter(terminal_->output(), "status"));
  }

  // The terminal's settings before and after the attach.
  std::string before() const { return readFileForTest(folder_ / "before"); }
  std::string after() const { return readFileForTest(folder_ / "after"); }

 private:
  TempDir folder_;
  std::unique_ptr<Terminal> terminal_;
};

}  // namespace tarnwick::testing
