// Sealed sessions against the real agent: a sealed session and its resume,
// the attacks the agent refuses (each ends the connection with its reason,
// in the log and to the peer, and nothing of it reaches the shell), and a
// client that does not seal, served by default and refused when sealing is
// required.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "common/temp_dir.hpp"
#include "e2e/e2e_support.hpp"
#include "pairing/pairing.hpp"
#include "support/base64.hpp"

namespace tarnwick::testing {
namespace {

std::unique_ptr<WsTestClient> mustSeal(const AgentProcess& agent) {
  auto client = mustConnect(agent);
  auto info = client->authenticateSealed(agent.secret());
  if (!info) throw std::runtime_error("sealed authenticate: " + info.error().message() + "\n" + agent.log());
  return client;
}

std::size_t count(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Seal, SealedSessionRunsAndResumesAfterADrop) {
  AgentProcess agent;
  auto client = mustSeal(agent);
  auto id = mustOpen(*client);
  ASSERT_TRUE(client->sendInput(id, "echo sealed-$((40+2))\r"));
  ASSERT_TRUE(client->waitForOutput(id, "sealed-42", 10s)) << client->output(id).Data;
  // Everything travelled sealed: the agent answered "ping" inside the seal.
  expectPongNext(*client);
  const auto seen = client->output(id).lastSeq();
  client->drop();

  // The shell goes on without a client; a new connection, with keys of its
  // own, resumes and gets exactly what it missed.
  auto again = mustSeal(agent);
  ASSERT_TRUE(again->send(kTypeAttach, AttachPayload{id, seen}));
  ASSERT_TRUE(again->expectType(kTypeSessionOpened));
  ASSERT_TRUE(again->sendInput(id, "echo back-$((1+1))\r"));
  ASSERT_TRUE(again->waitForOutput(id, "back-2", 10s)) << again->output(id).Data;
  EXPECT_EQ(again->output(id).Data.find("sealed-42"), std::string::npos) << "replayed what it already had";
  EXPECT_EQ(agent.log().find("unsealed client"), std::string::npos) << agent.log();
}

// Each attack comes after a sealed handshake and an open shell, whose
// working folder holds the marker an injected command would touch.
TEST(Seal, AttacksEndTheConnectionWithTheirReason) {
  struct Case {
    std::string name;
    // Sends the attack; the session id and the input that would run.
    std::function<void(WsTestClient&, std::uint32_t, const Bytes&)> attack;
    std::string reason;
  };
  auto sealInput = [](WsTestClient& c, std::uint32_t id, ByteView input) {
    return *c.sealer()->seal(MessageKind::Binary, encodeInput(id, input));
  };
  const std::vector<Case> cases = {
      {"a plain input frame after sealing",
       [](WsTestClient& c, std::uint32_t id, const Bytes& input) {
         ASSERT_TRUE(c.sendRaw(MessageKind::Binary, encodeInput(id, input)));
       },
       "plain message on a sealed connection"},
      {"a plain text message after sealing",
       [](WsTestClient& c, std::uint32_t, const Bytes&) {
         ASSERT_TRUE(c.sendRaw(MessageKind::Text, asBytes(encodeClientMessage(kTypePing))));
       },
       "plain message on a sealed connection"},
      {"a tampered frame",
       [&](WsTestClient& c, std::uint32_t id, const Bytes& input) {
         Bytes frame = sealInput(c, id, input);
         frame[12] ^= 0x20;
         ASSERT_TRUE(c.sendRaw(MessageKind::Binary, frame));
       },
       "sealed frame failed to open"},
      {"a replayed frame",
       [&](WsTestClient& c, std::uint32_t id, const Bytes& input) {
         Bytes frame = sealInput(c, id, input);
         ASSERT_TRUE(c.sendRaw(MessageKind::Binary, frame));
         ASSERT_TRUE(c.sendRaw(MessageKind::Binary, frame));
       },
       "sealed frame replayed (counter 1, expected 2)"},
      {"reordered frames",
       [&](WsTestClient& c, std::uint32_t id, const Bytes& input) {
         Bytes first = sealInput(c, id, asBytes("true\r"));
         Bytes second = sealInput(c, id, input);
         ASSERT_TRUE(c.sendRaw(MessageKind::Binary, second));
         ASSERT_TRUE(c.sendRaw(MessageKind::Binary, first));
       },
       "sealed frame out of order (counter 2, expected 1)"},
      {"a truncated frame",
       [&](WsTestClient& c, std::uint32_t id, const Bytes& input) {
         Bytes frame = sealInput(c, id, input);
         frame.resize(kSealOverhead - 1);
         ASSERT_TRUE(c.sendRaw(MessageKind::Binary, frame));
       },
       "sealed frame truncated"},
      {"a frame without its last byte",
       [&](WsTestClient& c, std::uint32_t id, const Bytes& input) {
         Bytes frame = sealInput(c, id, input);
         frame.pop_back();
         ASSERT_TRUE(c.sendRaw(MessageKind::Binary, frame));
       },
       "sealed frame failed to open"},
      {"an oversized frame",
       [](WsTestClient& c, std::uint32_t, const Bytes&) {
         Bytes frame(kMaxMessageBytes + 1, 0);
         frame[0] = kSealedFrameType;
         (void)c.sendRaw(MessageKind::Binary, frame);  // the agent may close while it is written
       },
       "message larger than 1048576 bytes"},
  };
  AgentProcess agent;
  TempDir folder;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = mustSeal(agent);
    OpenSessionPayload open{80, 24, folder.path().string(), "/bin/sh"};
    ASSERT_TRUE(client->send(kTypeOpenSession, open));
    auto opened = client->expect<SessionOpenedPayload>(kTypeSessionOpened);
    ASSERT_TRUE(opened) << opened.error().message();
    const std::uint32_t id = opened->SessionID;
    // The attack's command appends a line to the marker; a replayed frame
    // would append a second one.
    const Bytes input = [&] {
      std::string command = "echo ran >> marker\r";
      return Bytes(command.begin(), command.end());
    }();
    const std::size_t logged = count(agent.log(), "ws read: " + c.reason);
    c.attack(*client, id, input);  // for a replay, the first copy is the client's own and runs
    EXPECT_TRUE(client->waitForEnd(10s)) << "the agent keeps the connection open";
    if (c.name != "an oversized frame") {
      EXPECT_EQ(client->peerCloseStatus(), kClosePolicyViolation);
      EXPECT_EQ(client->peerCloseReason(), c.reason);
    } else {
      EXPECT_EQ(client->peerCloseStatus(), kCloseTooBig);
    }
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (count(agent.log(), "ws read: " + c.reason) == logged && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(count(agent.log(), "ws read: " + c.reason), logged + 1) << agent.log();

    // A clean connection runs a command in the same shell afterwards, so
    // whatever reached it has run by then.
    auto check = mustSeal(agent);
    ASSERT_TRUE(check->send(kTypeAttach, AttachPayload{id, 0}));
    ASSERT_TRUE(check->expectType(kTypeSessionOpened));
    ASSERT_TRUE(check->sendInput(id, "echo checked-$((2+3))\r"));
    ASSERT_TRUE(check->waitForOutput(id, "checked-5", 10s)) << check->output(id).Data;
    const std::string marker = readFile(folder.path() / "marker");
    EXPECT_EQ(count(marker, "ran"), c.name == "a replayed frame" ? 1u : 0u) << marker;
    std::filesystem::remove(folder.path() / "marker");
  }
}

TEST(Seal, HandshakeRefusals) {
  AgentProcess agent;
  struct Case {
    std::string name;
    std::function<AuthPayload()> request;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"the wrong secret", [&] {
         auto r = *makeAuthPayload(Bytes(32, 9), "e2e");
         r.SealKey = SealOffer::create()->sealKey();
         return r;
       }, "hmac mismatch"},
      {"a seal key off the curve", [&] {
         auto r = *makeAuthPayload(agent.secret(), "e2e");
         r.SealKey = base64Encode(Bytes(65, 4));
         return r;
       }, "bad seal key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = mustConnect(agent);
    ASSERT_TRUE(client->send(kTypeAuth, c.request()));
    auto refused = client->expect<AuthFailPayload>(kTypeAuthFail);
    ASSERT_TRUE(refused) << refused.error().message();
    EXPECT_EQ(refused->Reason, c.reason);
    EXPECT_TRUE(client->waitForEnd(5s));
  }
  // Sealing cannot start under a session that is already talking.
  auto client = mustAuthenticate(agent);
  mustOpen(*client);
  auto late = *makeAuthPayload(agent.secret(), "e2e");
  late.SealKey = SealOffer::create()->sealKey();
  ASSERT_TRUE(client->send(kTypeAuth, late));
  auto refused = client->expect<AuthFailPayload>(kTypeAuthFail, 10s);
  ASSERT_TRUE(refused) << refused.error().message();
  EXPECT_EQ(refused->Reason, "sealing must start before any session");
}

TEST(Seal, AClientThatDoesNotSealIsServedAndNamedOnce) {
  AgentProcess agent;
  EXPECT_TRUE(agent.waitForLog("sealing: offered (clients that do not seal are served in clear)", 5s)) << agent.log();
  for (int i = 0; i < 2; ++i) {
    auto client = mustAuthenticate(agent);
    auto id = mustOpen(*client);
    ASSERT_TRUE(client->sendInput(id, "echo plain-$((3+4))\r"));
    ASSERT_TRUE(client->waitForOutput(id, "plain-7", 10s)) << client->output(id).Data;
  }
  EXPECT_EQ(count(agent.log(), "unsealed client \"e2e-client\": its traffic travels in clear"), 1u) << agent.log();
}

// With sealing required, a client that does not seal (or whose offer a
// proxy stripped) is refused, also when the agent runs --insecure; a
// sealing client is served. The flag and agent.json both require it.
TEST(Seal, RequiredSealingRefusesClientsThatDoNotSeal) {
  const AgentOptions setups[] = {
      AgentOptions().args({"--require-sealed"}),
      AgentOptions().file("tarnwick/agent.json", R"({"requireSealed": true})"),
      AgentOptions().args({"--require-sealed", "--insecure"}),
  };
  for (const auto& setup : setups) {
    AgentProcess agent(setup);
    SCOPED_TRACE(agent.log());
    EXPECT_TRUE(agent.waitForLog("sealing: required (clients that do not seal are refused)", 5s));
    auto plain = mustConnect(agent);
    ASSERT_TRUE(plain->send(kTypeAuth, *makeAuthPayload(agent.secret(), "stripped")));
    auto refused = plain->expect<AuthFailPayload>(kTypeAuthFail);
    ASSERT_TRUE(refused) << refused.error().message();
    EXPECT_EQ(refused->Reason, "sealed session required");
    EXPECT_TRUE(plain->waitForEnd(5s));
    // Nothing works without the seal, --insecure or not.
    auto skipper = mustConnect(agent);
    ASSERT_TRUE(skipper->send(kTypeOpenSession, OpenSessionPayload{80, 24, std::nullopt, "/bin/sh"}));
    expectError(*skipper, "not authenticated");

    auto sealed = mustSeal(agent);
    auto id = mustOpen(*sealed);
    ASSERT_TRUE(sealed->sendInput(id, "echo required-$((5+5))\r"));
    ASSERT_TRUE(sealed->waitForOutput(id, "required-10", 10s)) << sealed->output(id).Data;
  }
}

}  // namespace
}  // namespace tarnwick::testing
