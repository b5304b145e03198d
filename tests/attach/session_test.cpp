// The attach command end to end under a real pseudo terminal, through the
// fake backend's client relay to an agent the test scripts: what the agent
// receives, what the terminal shows, how each way out ends, and that the
// terminal settings afterwards are exactly those from before.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <thread>

#include "attach/attach_support.hpp"

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kSession = 7;

class AttachSession : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_.reply("/machines", FakeReply::json(200, R"({"machines":[)" + machineJSON(kTargetID, kTargetName) + "]}"));
    agent_ = connectScriptedAgent(backend_);
    ASSERT_NE(agent_, nullptr);
  }

  // Starts the attach and plays the agent's side up to an open session.
  void attach(const std::string& pipeTo = "") {
    run_ = std::make_unique<AttachRun>(std::vector<std::string>{"target"}, pipeTo);
    opened_ = acceptAttach(*agent_, kSession);
    ASSERT_TRUE(run_->terminal().waitFor("[tarnwick] attached to \"target box\". Press '~.' at start of line to "
                                         "disconnect.",
                                         10s))
        << run_->terminal().output();
    // The first size goes out once the terminal is in raw mode: what is
    // typed from here on reaches the client as typed.
    auto first = expectClientText(*agent_, kTypeResize, 5s);
    ASSERT_TRUE(first) << first.error().message();
    firstResize_ = decodePayload<ResizePayload>(first->Payload);
  }

  // The next message from the attach client that is not a "resize".
  Result<WebSocketMessage> nextNonResize(std::chrono::milliseconds timeout) {
    for (;;) {
      auto got = agent_->receive(timeout);
      if (!got) return got;
      if (got->Kind == MessageKind::Text && decodeClientMessage(got->Data)->Type == kTypeResize) continue;
      return got;
    }
  }

  void expectTerminalRestored() {
    EXPECT_FALSE(run_->before().empty());
    EXPECT_EQ(run_->after(), run_->before());
  }

  FakeBackend backend_;
  Controller controller_{backend_};
  std::unique_ptr<WsTestClient> agent_;
  std::unique_ptr<AttachRun> run_;
  OpenSessionPayload opened_;
  ResizePayload firstResize_;
};

TEST_F(AttachSession, ShowsOutputSendsSizesAndLeavesOnTildeDotWithoutSendingInput) {
  ASSERT_NO_FATAL_FAILURE(attach());
  EXPECT_EQ(opened_, (OpenSessionPayload{80, 25, std::nullopt, std::nullopt}));
  // One resize right after the session opened, though the size is the same.
  EXPECT_EQ(firstResize_, (ResizePayload{kSession, 80, 25}));

  // Only this session's output frames are shown, as they are.
  ASSERT_TRUE(agent_->sendBinary(encodeOutput(kSession + 1, 1, asBytes("OTHER-SESSION"))));
  ASSERT_TRUE(agent_->sendBinary(asBytes(std::string("\x02\x00\x00\x00", 4))));  // too short
  ASSERT_TRUE(agent_->sendBinary(encodeInput(kSession, asBytes("NOT-OUTPUT"))));
  ASSERT_TRUE(agent_->sendBinary(encodeOutput(kSession, 2, {})));
  ASSERT_TRUE(agent_->sendText("not json"));
  ASSERT_TRUE(agent_->send(kTypePong));
  ASSERT_TRUE(agent_->sendBinary(encodeOutput(kSession, 3, asBytes("\x1b[1mREMOTE\x1b[0m-OUTPUT\n"))));
  ASSERT_TRUE(run_->terminal().waitFor("\x1b[1mREMOTE\x1b[0m-OUTPUT\n", 5s)) << run_->terminal().output();
  const std::string shown = run_->terminal().output();
  EXPECT_EQ(shown.find("OTHER-SESSION"), std::string::npos);
  EXPECT_EQ(shown.find("NOT-OUTPUT"), std::string::npos);
  EXPECT_EQ(shown.find("BEFORE-OPEN"), std::string::npos);
  // The line feed went out unchanged: raw mode has no output processing.
  EXPECT_EQ(shown.find("-OUTPUT\r\n"), std::string::npos);
  // Standard input and output stay blocking while the attach runs: they
  // belong to the shell as well, and the programs after this one.
  for (int fd : {0, 1}) {
    const std::string info = readFileForTest("/proc/" + std::to_string(run_->pid()) + "/fdinfo/" + std::to_string(fd));
    const auto at = info.find("flags:");
    ASSERT_NE(at, std::string::npos) << info;
    EXPECT_EQ(std::stoul(info.substr(at + 6), nullptr, 8) & O_NONBLOCK, 0u) << "fd " << fd << ": " << info;
  }

  // A size change is sent; only changes are sent.
  run_->terminal().resize(100, 30);
  auto changed = expectClientText(*agent_, kTypeResize, 3s);
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_EQ(decodePayload<ResizePayload>(changed->Payload), (ResizePayload{kSession, 100, 30}));

  run_->terminal().type("~.");
  EXPECT_EQ(run_->status(), 0);
  EXPECT_NE(run_->terminal().output().find("\r\n[tarnwick] detached\r\n"), std::string::npos)
      << run_->terminal().output();
  // The connection ends with no input frame ever sent.
  auto rest = nextNonResize(5s);
  EXPECT_FALSE(rest) << "the agent received " << rest->Data;
  EXPECT_TRUE(agent_->ended());
  expectTerminalRestored();
}

TEST_F(AttachSession, TypedBytesAreSentRawAndTheRemoteExitEndsWithStatus0) {
  ASSERT_NO_FATAL_FAILURE(attach());
  // Ctrl+C and a carriage return arrive as bytes: no signal keys, no
  // translation. A tilde mid-line is sent as typed.
  run_->terminal().type("echo a~.b\r\x03");
  std::string typed;
  while (typed.size() < 11) {
    auto got = nextNonResize(5s);
    ASSERT_TRUE(got) << got.error().message() << " after " << typed;
    ASSERT_EQ(got->Kind, MessageKind::Binary);
    auto input = decodeInput(asBytes(got->Data));
    ASSERT_TRUE(input);
    EXPECT_EQ(input->SessionID, kSession);
    typed += asText(input->Payload);
  }
  EXPECT_EQ(typed, "echo a~.b\r\x03");
  // Nothing was echoed locally.
  EXPECT_EQ(run_->terminal().output().find("echo a"), std::string::npos);

  // The exit code and session id of "exit" are not examined.
  ASSERT_TRUE(agent_->send(kTypeExit, ExitPayload{999, 42}));
  EXPECT_EQ(run_->status(), 0);
  // Said on a line of its own.
  EXPECT_NE(run_->terminal().output().find("\r\n[tarnwick] the remote shell exited\r\n"), std::string::npos)
      << run_->terminal().output();
  expectTerminalRestored();
}

// Output faster than the terminal shows it is gathered, never dropped or
// reordered, and an "exit" right behind it ends the attach only once all
// of it is on the terminal.
TEST_F(AttachSession, OutputRightBeforeTheExitIsAllShownInOrder) {
  ASSERT_NO_FATAL_FAILURE(attach());
  std::string sent;
  for (std::uint32_t seq = 1; seq <= 160; ++seq) {
    std::string chunk;
    while (chunk.size() < 4000) chunk += "chunk " + std::to_string(seq) + " line " + std::to_string(chunk.size()) + "\n";
    sent += chunk;
    ASSERT_TRUE(agent_->sendBinary(encodeOutput(kSession, seq, asBytes(chunk))));
  }
  ASSERT_TRUE(agent_->send(kTypeExit, ExitPayload{kSession, 0}));
  EXPECT_EQ(run_->status(), 0);
  const std::string shown = run_->terminal().output();
  EXPECT_NE(shown.find(sent), std::string::npos) << "shown " << shown.size() << " bytes of " << sent.size();
  expectTerminalRestored();
}

TEST_F(AttachSession, AfterEnterTildeDotLeaves) {
  ASSERT_NO_FATAL_FAILURE(attach());
  run_->terminal().type("ls\r~.");
  auto got = nextNonResize(5s);
  ASSERT_TRUE(got);
  auto input = decodeInput(asBytes(got->Data));
  ASSERT_TRUE(input);
  EXPECT_EQ(asText(input->Payload), "ls\r");
  EXPECT_EQ(run_->status(), 0);
  expectTerminalRestored();
}

// Each way the agent's side can end the pump: the status and text of the
// attach, and the terminal as it was. The link's ends as they are without
// reconnecting (with it, they are the hub tests' business).
TEST(AttachEnds, EachEndHasItsStatusAndRestoresTheTerminal) {
  struct Case {
    const char* label;
    std::function<void(WsTestClient&, AttachRun&)> end;
    int status;
    std::string text;  // expected in the terminal's output
  };
  const std::vector<Case> cases = {
      {"agent error", [](WsTestClient& a, AttachRun&) { a.send(kTypeError, ServerErrorPayload{"no such session"}); },
       1, "\r\nattach: agent: no such session\r\n"},
      {"agent error with control characters",
       [](WsTestClient& a, AttachRun&) { a.send(kTypeError, ServerErrorPayload{"gone\x1b[2J\x1b]0;t\x07"}); }, 1,
       "\r\nattach: agent: gone\\x1b[2J\\x1b]0;t\\a\r\n"},
      {"close 1000", [](WsTestClient& a, AttachRun&) { a.close(1000); }, 0, ""},
      {"close 1001", [](WsTestClient& a, AttachRun&) { a.close(1001); }, 0, ""},
      {"close 1011", [](WsTestClient& a, AttachRun&) { a.close(1011); }, 1,
       "attach: ws read: closed by the peer with status 1011"},
      {"a message over 1 MiB",
       // Raw: a sealed frame of that size cannot be made.
       [](WsTestClient& a, AttachRun&) { a.sendRaw(MessageKind::Binary, Bytes((1 << 20) + 1, kSealedFrameType)); }, 1,
       "attach: ws read: "},
      {"SIGTERM from outside", [](WsTestClient&, AttachRun& run) { ::kill(run.pid(), SIGTERM); }, 128 + SIGTERM,
       ""},
      {"SIGHUP from outside", [](WsTestClient&, AttachRun& run) { ::kill(run.pid(), SIGHUP); }, 128 + SIGHUP, ""},
      {"SIGINT from outside", [](WsTestClient&, AttachRun& run) { ::kill(run.pid(), SIGINT); }, 128 + SIGINT, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeBackend backend;
    backend.reply("/machines", FakeReply::json(200, R"({"machines":[)" + machineJSON(kTargetID, kTargetName) + "]}"));
    Controller controller(backend);
    auto agent = connectScriptedAgent(backend);
    ASSERT_NE(agent, nullptr);
    AttachRun run({"--no-reconnect", kTargetID});
    acceptAttach(*agent, kSession);
    ASSERT_TRUE(run.terminal().waitFor("[tarnwick] attached to", 10s)) << run.terminal().output();
    ASSERT_TRUE(expectClientText(*agent, kTypeResize, 5s));  // the pump runs
    c.end(*agent, run);
    EXPECT_EQ(run.status(), c.status) << run.terminal().output();
    if (!c.text.empty()) {
      EXPECT_NE(run.terminal().output().find(c.text), std::string::npos) << run.terminal().output();
    }
    EXPECT_FALSE(run.before().empty());
    EXPECT_EQ(run.after(), run.before());
  }
}

// Leaving while a write to the terminal waits (the terminal is not read and
// the output backs up behind that write): the leave the user asked for ends
// the attach with status 0 and no message, though it cuts the write short.
TEST(AttachLeave, WhileOutputWaitsForTheTerminalEndsWithStatus0) {
  struct Case {
    const char* label;
    std::function<void(AttachRun&)> leave;
  };
  const std::vector<Case> cases = {
      {"tilde, full stop", [](AttachRun& run) { run.terminal().type("~."); }},
      {"end of input",
       [](AttachRun& run) {
         // Line editing back on for the attach's terminal: Ctrl+D then
         // reads as the end of input.
         // (Standard input is "/dev/tty"; standard error names the terminal.)
         const auto tty = std::filesystem::read_symlink("/proc/" + std::to_string(run.pid()) + "/fd/2");
         const int fd = ::open(tty.c_str(), O_RDWR | O_NOCTTY);
         ASSERT_GE(fd, 0) << tty;
         termios mode{};
         ASSERT_EQ(::tcgetattr(fd, &mode), 0);
         mode.c_lflag |= ICANON;
         ASSERT_EQ(::tcsetattr(fd, TCSANOW, &mode), 0);
         ::close(fd);
         run.terminal().type("\x04");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeBackend backend;
    backend.reply("/machines", FakeReply::json(200, R"({"machines":[)" + machineJSON(kTargetID, kTargetName) + "]}"));
    Controller controller(backend);
    auto agent = connectScriptedAgent(backend);
    ASSERT_NE(agent, nullptr);
    AttachRun run({kTargetID});
    acceptAttach(*agent, kSession);
    ASSERT_TRUE(run.terminal().waitFor("[tarnwick] attached to", 10s)) << run.terminal().output();
    ASSERT_TRUE(expectClientText(*agent, kTypeResize, 5s));  // the pump runs
    (void)run.pid();  // read before the terminal stops taking output

    run.terminal().pauseReading();
    // More than the terminal's buffer and the attach's backlog hold.
    const std::string chunk(32 * 1024, 'o');
    for (std::uint32_t seq = 1; seq <= 24; ++seq) {
      ASSERT_TRUE(agent->sendBinary(encodeOutput(kSession, seq, asBytes(chunk))));
    }
    // Time for it to cross the relay and fill the attach's backlog.
    std::this_thread::sleep_for(1s);
    c.leave(run);
    // The attach has left once its connection ends; only then may the
    // waiting write go through.
    EXPECT_TRUE(agent->waitForEnd(10s));
    run.terminal().resumeReading();

    EXPECT_EQ(run.status(), 0);
    const std::string shown = run.terminal().output();
    EXPECT_EQ(shown.find("attach:"), std::string::npos) << shown.substr(shown.size() > 300 ? shown.size() - 300 : 0);
    EXPECT_EQ(run.after(), run.before());
  }
}

// Failures of the handshake: the attach's text and status; the terminal
// was never switched.
TEST(AttachHandshake, RefusalsAndSilenceEndWithTheirTexts) {
  struct Case {
    const char* label;
    std::function<void(WsTestClient&)> agentSide;
    std::string text;
  };
  auto authThen = [](std::function<void(WsTestClient&)> then) {
    return [then](WsTestClient& a) {
      ASSERT_TRUE(expectClientText(a, kTypeAuth));
      then(a);
    };
  };
  // The agent's sealed answer, then what follows (sealed).
  auto sealedThen = [](std::function<void(WsTestClient&)> then, Bytes secret = targetSecret()) {
    return [then, secret](WsTestClient& a) {
      auto auth = expectClientText(a, kTypeAuth);
      ASSERT_TRUE(auth) << auth.error().message();
      answerSealed(a, *auth, secret);
      then(a);
    };
  };
  const std::vector<Case> cases = {
      {"auth refused", authThen([](WsTestClient& a) { a.send(kTypeAuthFail, AuthFailPayload{"hmac mismatch"}); }),
       "\r\nattach: auth rejected: hmac mismatch\r\n"},
      {"auth refused without a reason", authThen([](WsTestClient& a) { a.sendText(R"({"type":"authFail"})"); }),
       "\r\nattach: auth rejected: \r\n"},
      {"error during auth",
       authThen([](WsTestClient& a) {
         a.sendText("garbage");
         a.sendBinary(asBytes("bin"));
         a.send(kTypeError, ServerErrorPayload{"busy"});
       }),
       "\r\nattach: agent error during auth: busy\r\n"},
      {"openSession refused",
       sealedThen([](WsTestClient& a) {
         ASSERT_TRUE(expectClientText(a, kTypeOpenSession));
         a.send(kTypeError, ServerErrorPayload{"cannot start shell"});
       }),
       "\r\nattach: openSession refused: cannot start shell\r\n"},
      {"closed while waiting for sessionOpened",
       sealedThen([](WsTestClient& a) {
         ASSERT_TRUE(expectClientText(a, kTypeOpenSession));
         a.close(1011);
       }),
       "\r\nattach: waiting for sessionOpened: "},
      // An agent that cannot prove the pairing secret never hears what the
      // user types: the attach refuses it before it sends anything more.
      {"an agent that does not seal",
       authThen([](WsTestClient& a) {
         a.send(kTypeAuthOk, AuthOkPayload{"0.1.4", std::nullopt, std::nullopt});
         a.send(kTypeServerInfo, ServerInfoPayload{"linux", "remote", "0.1.4", std::nullopt});
         auto next = a.receive(2s);
         EXPECT_FALSE(next && next->Kind == MessageKind::Text) << "the attach went on in clear: " << next->Data;
       }),
       "\r\nattach: agent did not prove the pairing secret: it does not seal sessions (update tarnwick on it)\r\n"},
      {"an agent without the secret",
       sealedThen([](WsTestClient&) {}, Bytes(32, 0x42)),
       "\r\nattach: agent did not prove the pairing secret: its proof does not match (wrong pairing secret, or "
       "someone in the middle)\r\n"},
      {"a plain frame after sealing",
       sealedThen([](WsTestClient& a) {
         ASSERT_TRUE(expectClientText(a, kTypeOpenSession));
         a.sendRaw(MessageKind::Text, asBytes(encodeServerMessage(kTypeSessionOpened, SessionOpenedPayload{1})));
       }),
       "\r\nattach: waiting for sessionOpened: plain message on a sealed connection\r\n"},
      {"auth never answered", authThen([](WsTestClient&) {}),
       "\r\nattach: read auth response: timed out after 10s\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeBackend backend;
    backend.reply("/machines", FakeReply::json(200, R"({"machines":[)" + machineJSON(kTargetID, kTargetName) + "]}"));
    Controller controller(backend);
    auto agent = connectScriptedAgent(backend);
    ASSERT_NE(agent, nullptr);
    AttachRun run({kTargetName});
    c.agentSide(*agent);
    EXPECT_EQ(run.status(30s), 1) << run.terminal().output();
    EXPECT_NE(run.terminal().output().find(c.text), std::string::npos) << run.terminal().output();
    EXPECT_EQ(run.terminal().output().find("[tarnwick] attached"), std::string::npos);
    EXPECT_EQ(run.after(), run.before());
  }
}

TEST_F(AttachSession, ClosedStandardOutputEndsWithStatus1AndRestoresTheTerminal) {
  ASSERT_NO_FATAL_FAILURE(attach("head -c1 >/dev/null"));
  // head leaves after one byte; a later write meets the closed pipe.
  for (int i = 0; i < 100 && !run_->terminal().waitFor("script-done", 50ms); ++i) {
    (void)agent_->sendBinary(encodeOutput(kSession, static_cast<std::uint32_t>(i + 1), asBytes("output ")));
  }
  EXPECT_EQ(run_->status(), 1);
  EXPECT_NE(run_->terminal().output().find("\r\nattach: stdout: write /dev/stdout: Broken pipe\r\n"),
            std::string::npos)
      << run_->terminal().output();
  expectTerminalRestored();
}

}  // namespace
}  // namespace tarnwick::testing
