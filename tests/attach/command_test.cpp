// The attach command's texts and statuses before any terminal is needed,
// through the real executable (standard input a pipe) against the fake
// backend; and the numbered picker answered on a real terminal.
#include <gtest/gtest.h>

#include <functional>

#include "attach/attach_support.hpp"

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;

ProcessOptions withInput(std::string input) {
  ProcessOptions options;
  options.Stdin = std::move(input);
  options.Timeout = std::chrono::seconds(30);
  return options;
}

const std::string kOneMachine = R"({"machines":[)" + machineJSON(kTargetID, kTargetName) + "]}";

struct TextCase {
  const char* label;
  std::function<void(FakeBackend&)> setup;
  std::vector<std::string> args;
  std::string stderrText;  // whole, or its beginning when prefixOnly
  bool prefixOnly = false;
  bool loggedIn = true;
  bool sessionToken = true;
};

TEST(AttachCommand, FailuresBeforeTheSessionPrintTheirTextWithStatus1) {
  auto machines = [](std::string body, int status = 200) {
    return [body, status](FakeBackend& b) { b.reply("/machines", FakeReply::json(status, body)); };
  };
  const std::string huge = R"({"machines":[)" + machineJSON(kTargetID, kTargetName) + R"(],"pad":")" +
                           std::string((1 << 20) + 10, 'x') + "\"}";
  const std::vector<TextCase> cases = {
      {"no configuration", machines(kOneMachine), {"target"}, "not logged in (run 'tarnwick login').\n", false,
       false},
      {"no controller token", machines(kOneMachine), {"target"},
       "This install was paired before 'attach' shipped \u2014 it doesn't have\na controller token. Re-pair with "
       "'tarnwick logout && tarnwick login'\nto get one.\n",
       false, true, false},
      {"machine list 401", machines("{}", 401), {"target"},
       "couldn't list machines: session expired \u2014 run 'tarnwick logout && tarnwick login' to re-pair\n"},
      {"machine list 500", machines("  down for maintenance \n", 500), {"target"},
       "couldn't list machines: list machines: HTTP 500: down for maintenance\n"},
      {"machine list 204", machines("", 204), {"target"}, "couldn't list machines: list machines: HTTP 204: \n"},
      {"machine list 500 with control characters", machines("\x1b[2J\x9b" "31mdown\r", 500), {"target"},
       "couldn't list machines: list machines: HTTP 500: \\x1b[2J\\x9b31mdown\n"},
      {"machine list garbage", machines("<html>"), {"target"}, "couldn't list machines: list machines: bad json: ",
       true},
      {"machine list past 1 MiB", machines(huge), {"target"}, "couldn't list machines: list machines: bad json: ",
       true},
      {"empty machine list", machines(R"({"machines":[]})"), {"target"},
       "No paired machines on this account. Run 'tarnwick login' on the machine you want to control.\n"},
      {"empty list before the picker", machines("{}"), {},
       "No paired machines on this account. Run 'tarnwick login' on the machine you want to control.\n"},
      {"ambiguous prefix",
       machines(R"({"machines":[{"id":"1","name":"dev-a"},{"id":"2","name":"Dev-B"}]})"), {"DEV"},
       "ambiguous prefix \"DEV\" matches: dev-a, Dev-B\n"},
      {"ambiguous prefix of names with control characters",
       machines(R"({"machines":[{"id":"1","name":"dev\u001b[8m-a"},{"id":"2","name":"Dev\u0085-B"}]})"), {"DEV"},
       "ambiguous prefix \"DEV\" matches: dev\\x1b[8m-a, Dev\\u0085-B\n"},
      {"picker without a terminal", machines(kOneMachine), {},
       "stdin is not a TTY; pass the target machine name as an argument\n"},
      {"no usable secret", machines(R"({"machines":[{"id":"1","name":"box","pairingSecret":"c2hvcnQ="}]})"),
       {"box"}, "\nattach: target has no usable pairing secret (re-pair it from the phone)\n"},
      {"target offline", machines(kOneMachine), {"--id", kTargetID},
       "\nattach: \"target box\" is offline \u2014 start 'tarnwick serve' on it first\n"},
      {"relay refuses 401",
       [&](FakeBackend& b) {
         machines(kOneMachine)(b);
         b.refuseWebSocket("/client/ws/", 401);
       },
       {"target"}, "\nattach: session expired \u2014 run 'tarnwick logout && tarnwick login' to re-pair\n"},
      {"relay refuses 403",
       [&](FakeBackend& b) {
         machines(kOneMachine)(b);
         b.refuseWebSocket("/client/ws/", 403);
       },
       {"target"}, "\nattach: forbidden \u2014 this machine isn't owned by your account\n"},
      {"relay refuses 404",
       [&](FakeBackend& b) {
         machines(kOneMachine)(b);
         b.refuseWebSocket("/client/ws/", 404);
       },
       {"target"}, "\nattach: dial relay: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeBackend backend;
    c.setup(backend);
    std::optional<Controller> controller;
    TempDir empty;
    std::optional<ScopedEnv> noConfig;
    if (c.loggedIn) {
      controller.emplace(backend, c.sessionToken);
    } else {
      noConfig.emplace(ScopedEnv::Changes{{"APPDATA", empty.path().string()}});
    }
    std::vector<std::string> args = {"attach"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto result = runTarnwick(args, withInput("1\n"));
    EXPECT_EQ(result.ExitCode, 1);
    EXPECT_EQ(result.Stdout, "");
    if (c.prefixOnly) {
      EXPECT_TRUE(result.Stderr.starts_with(c.stderrText)) << result.Stderr;
      EXPECT_TRUE(result.Stderr.ends_with("\n")) << result.Stderr;
    } else {
      EXPECT_EQ(result.Stderr, c.stderrText);
    }
    if (c.loggedIn && c.sessionToken) {
      auto listed = backend.requestsTo("/machines");
      ASSERT_EQ(listed.size(), 1u);
      EXPECT_EQ(listed[0].Method, "GET");
      EXPECT_EQ(listed[0].header("Authorization"), "Bearer ctl-token");
      EXPECT_EQ(listed[0].Body, "");
    }
  }
}

TEST(AttachCommand, StandardInputThatIsNoTerminalFailsOnlyAfterTheDial) {
  FakeBackend backend;
  backend.reply("/machines", FakeReply::json(200, kOneMachine));
  Controller controller(backend);
  auto agent = connectScriptedAgent(backend);
  ASSERT_NE(agent, nullptr);
  auto result = runTarnwick({"attach", "target"}, withInput("~.\n"));
  EXPECT_EQ(result.ExitCode, 1);
  EXPECT_EQ(result.Stderr, "\nattach: tarnwick attach needs a TTY on stdin\n");
  auto dials = backend.requestsTo("/client/ws/" + kTargetID);
  ASSERT_EQ(dials.size(), 1u);
  EXPECT_EQ(dials[0].header("Authorization"), "Bearer ctl-token");
  EXPECT_FALSE(dials[0].hasHeader("Sec-WebSocket-Protocol"));
  EXPECT_FALSE(dials[0].hasHeader("Sec-WebSocket-Extensions"));
  // Nothing was sent to the agent.
  EXPECT_FALSE(agent->receive(1s));
}

TEST(AttachPicker, ListsTheMachinesAndTakesOneNumberedAnswer) {
  struct Case {
    std::string typed;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"0\n", "\nPick a number: 0\ninvalid choice\n"},
      {"3\n", "invalid choice\n"},
      {"two\n", "invalid choice\n"},
      {"\n", "invalid choice\n"},
      {"-1\n", "invalid choice\n"},
      {" +2 \n", "\nattach: \"box-two\" is offline \u2014 start 'tarnwick serve' on it first\n"},
      {"1\n", "\nattach: \"box-one\" is offline \u2014 start 'tarnwick serve' on it first\n"},
      {"2\x04\x04", "read input: EOF\n"},  // end of input before a line feed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    FakeBackend backend;
    backend.reply("/machines",
                  FakeReply::json(200, R"({"machines":[{"id":"self-id","name":"box-one","os":"linux",)"
                                       R"("lastSeenAt":"yesterday","pairingSecret":")" +
                                           base64Encode(targetSecret()) + R"("},{"id":"b2","name":"box-two",)"
                                       R"("pairingSecret":")" +
                                           base64Encode(targetSecret()) + R"("}]})"));
    Controller controller(backend);
    AttachRun run({});
    ASSERT_TRUE(run.terminal().waitFor("Pick a number: ", 10s)) << run.terminal().output();
    run.terminal().type(c.typed);
    EXPECT_EQ(run.status(), 1);
    std::string shown = run.terminal().output();
    std::erase(shown, '\r');
    EXPECT_NE(shown.find("Available machines:\n  [1] box-one  linux (this machine)  last seen yesterday\n"
                         "  [2] box-two  \n\nPick a number: "),
              std::string::npos)
        << shown;
    EXPECT_NE(shown.find(c.text), std::string::npos) << shown;
    EXPECT_EQ(run.after(), run.before());
  }
}

// What the backend says about its machines is shown with control
// characters escaped; printable text of any script is shown as it is.
TEST(AttachPicker, ShowsBackendTextWithControlCharactersEscaped) {
  FakeBackend backend;
  backend.reply("/machines", FakeReply::json(200, R"({"machines":[{"id":"1","name":"b\u00f6x\u001b[2J",)"
                                                  R"("os":"linux\u009b31m","lastSeenAt":"now\u001b]0;t\u0007"}]})"));
  Controller controller(backend);
  AttachRun run({});
  ASSERT_TRUE(run.terminal().waitFor("Pick a number: ", 10s)) << run.terminal().output();
  run.terminal().type("\n");
  EXPECT_EQ(run.status(), 1);
  std::string shown = run.terminal().output();
  std::erase(shown, '\r');
  EXPECT_NE(shown.find("  [1] b\u00f6x\\x1b[2J  linux\\u009b31m  last seen now\\x1b]0;t\\a\n"), std::string::npos)
      << shown;
  EXPECT_EQ(shown.find('\x1b'), std::string::npos) << shown;
}

}  // namespace
}  // namespace tarnwick::testing
