// The login and logout commands, through the real executable against the
// fake backend, and the login conversation in-process where its timing is
// checked with a clock that does not wait.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "backend/login.hpp"
#include "backend_support.hpp"
#include "common/environment.hpp"
#include "common/fake_backend.hpp"
#include "common/io_run.hpp"
#include "common/process.hpp"
#include "common/temp_dir.hpp"
#include "pairing/pairing.hpp"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;

std::string rule() {
  std::string out;
  for (int i = 0; i < 62; ++i) out += "\u2500";
  return out;
}

// The box for a backend other than the built-in one: it names the backend,
// with the words of the hub's own page.
std::string box(const std::string& code, const std::string& minutes, const std::string& backend) {
  return "\n\u250c" + rule() + "\n" +
         "\u2502 Open " + backend + "/ \u2192 Add a machine, and type this code:\n"
         "\u2502\n"
         "\u2502       " + code + "\n"
         "\u2502\n"
         "\u2502 This code expires in " + minutes + " minutes.\n"
         "\u2514" + rule() + "\n"
         "\nWaiting for confirmation";
}

const std::string kInit = R"({"userCode":"ABCD-1234","deviceCode":"dev-1","expiresIn":600,"pollInterval":1})";
const std::string kConfirmed =
    R"({"status":"ok","agentToken":"tok<1>","machineId":"m-9","machineName":"office pc",)"
    R"("pairingSecret":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=","sessionToken":"sess"})";
const std::string kPending = R"({"status":"pending"})";

class LoginTest : public ::testing::Test {
 protected:
  TempDir appData;
  FakeBackend backend;

  fs::path configFile() const { return appData / "tarnwick" / "agent.json"; }

  ProcessResult run(const std::string& command = "login", std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
    ProcessOptions options;
    options.Env = {{"APPDATA", appData.path().string()}, {"TARNWICK_BACKEND_URL", backend.baseURL()}};
    for (auto& e : env) options.Env.push_back(std::move(e));
    options.Timeout = std::chrono::seconds(40);
    return runTarnwick({command, "ignored-extra"}, options);
  }
};

TEST_F(LoginTest, ConfirmedLoginPrintsTheTranscriptAndSavesTheRecord) {
  backend.reply("/devices/init", FakeReply::json(200, kInit));
  backend.queue("/devices/poll", {FakeReply::json(200, kPending)});
  backend.reply("/devices/poll", FakeReply::json(200, kConfirmed));

  ProcessResult r = run();
  ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
  EXPECT_EQ(r.Stderr, "");
  EXPECT_EQ(r.Stdout, box("ABCD-1234", "10", backend.baseURL()) + ".. \u2713\n\nLogged in as \"office pc\" (id=m-9).\nToken saved to " +
                          configFile().string() + "\n\nNext: 'tarnwick serve' to start the agent.\n");

  EXPECT_EQ(readFileForTest(configFile()),
            "{\n  \"backendUrl\": \"" + backend.baseURL() +
                "\",\n  \"machineId\": \"m-9\",\n  \"machineName\": \"office pc\",\n  \"agentToken\": "
                "\"tok\\u003c1\\u003e\",\n  \"pairingSecret\": \"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\",\n  "
                "\"sessionToken\": \"sess\"\n}");
  EXPECT_EQ(fs::status(configFile()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(listFolder(appData / "tarnwick"), std::vector<std::string>{"agent.json"});

  auto init = backend.requestsTo("/devices/init");
  ASSERT_EQ(init.size(), 1u);
  EXPECT_EQ(init[0].Method, "POST");
  EXPECT_EQ(init[0].Body, "{\"machineName\":\"" + hostname() + "\",\"os\":\"linux\",\"hostHint\":\"" + hostname() + "\"}");
  EXPECT_EQ(init[0].header("Content-Type"), "application/json");
  EXPECT_FALSE(init[0].hasHeader("Authorization"));
  auto polls = backend.requestsTo("/devices/poll");
  ASSERT_EQ(polls.size(), 2u);
  for (const auto& poll : polls) {
    EXPECT_EQ(poll.Body, R"({"deviceCode":"dev-1"})");
    EXPECT_EQ(poll.header("Content-Type"), "application/json");
    EXPECT_FALSE(poll.hasHeader("Authorization"));
  }
  // One interval (1 second) between the polls.
  EXPECT_GE(polls[1].At - polls[0].At, std::chrono::milliseconds(900));
}

TEST_F(LoginTest, PollingLooksOnlyAtTheReplysStatusKey) {
  backend.reply("/devices/init", FakeReply::json(200, kInit));
  FakeReply stalled = FakeReply::json(200, kPending);
  stalled.CloseMidBody = true;
  backend.queue("/devices/poll", {FakeReply::json(200, kPending), FakeReply::json(200, R"({"status":"brand-new"})"),
                                  FakeReply::json(503, "<html>busy</html>"), stalled});
  // A failing HTTP status with a confirmation still confirms.
  backend.reply("/devices/poll", FakeReply::json(500, kConfirmed));

  ProcessResult r = run();
  ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
  EXPECT_NE(r.Stdout.find("Waiting for confirmation..... \u2713\n"), std::string::npos) << r.Stdout;
  EXPECT_EQ(backend.requestsTo("/devices/poll").size(), 5u);
}

TEST_F(LoginTest, ExpiredCodeEndsTheLogin) {
  backend.reply("/devices/init", FakeReply::json(200, kInit));
  backend.queue("/devices/poll", {FakeReply::json(200, kPending)});
  backend.reply("/devices/poll", FakeReply::json(200, R"({"status":"expired"})"));
  ProcessResult r = run();
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_EQ(r.Stdout, box("ABCD-1234", "10", backend.baseURL()) + "..");
  EXPECT_EQ(r.Stderr, "\nCode expired. Run `tarnwick login` again.\n");
  EXPECT_FALSE(fs::exists(configFile()));
}

TEST_F(LoginTest, CodeWithoutLifetimeTimesOutWithoutPolling) {
  for (std::string expires : {"0", "-5", "59"}) {
    SCOPED_TRACE(expires);
    // 59 seconds show as 0 minutes; the code is then polled for (answered
    // "expired" here so the test ends quickly).
    backend.reply("/devices/init", FakeReply::json(200, R"({"userCode":"XY","deviceCode":"d","expiresIn":)" + expires +
                                                            R"(,"pollInterval":1})"));
    backend.reply("/devices/poll", FakeReply::json(200, R"({"status":"expired"})"));
    auto pollsBefore = backend.requestsTo("/devices/poll").size();
    ProcessResult r = run();
    EXPECT_EQ(r.ExitCode, 1);
    if (expires == "59") {
      EXPECT_EQ(r.Stdout, box("XY", "0", backend.baseURL()) + ".");
      continue;
    }
    EXPECT_EQ(r.Stdout, box("XY", "0", backend.baseURL()));
    EXPECT_EQ(r.Stderr, "\nTimed out waiting for confirmation.\n");
    EXPECT_EQ(backend.requestsTo("/devices/poll").size(), pollsBefore);
  }
}

TEST_F(LoginTest, ConfirmationWithoutPairingSecretStillSaves) {
  backend.reply("/devices/init", FakeReply::json(200, kInit));
  backend.reply("/devices/poll", FakeReply::json(200, R"({"STATUS":"ok","MachineId":"m-2","agentToken":"t"})"));
  ProcessResult r = run();
  ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
  EXPECT_NE(r.Stdout.find("Logged in as \"\" (id=m-2).\n"), std::string::npos);
  EXPECT_EQ(readFileForTest(configFile()), "{\n  \"backendUrl\": \"" + backend.baseURL() +
                                                "\",\n  \"machineId\": \"m-2\",\n  \"agentToken\": \"t\",\n  "
                                                "\"pairingSecret\": \"\"\n}");
}

TEST_F(LoginTest, AnUnusableEarlierConfigurationIsReplaced) {
  backend.reply("/devices/init", FakeReply::json(200, kInit));
  backend.reply("/devices/poll", FakeReply::json(200, kConfirmed));
  for (std::string earlier : {"{not json", R"({"agentToken":"","machineId":"old"})"}) {
    SCOPED_TRACE(earlier);
    fs::create_directories(appData / "tarnwick");
    writeFileForTest(configFile(), earlier);
    ProcessResult r = run();
    ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
    EXPECT_NE(readFileForTest(configFile()).find("\"machineId\": \"m-9\""), std::string::npos);
    fs::remove(configFile());
  }
}

TEST_F(LoginTest, SettingsWrittenByHandOutliveTheLogin) {
  backend.reply("/devices/init", FakeReply::json(200, kInit));
  backend.reply("/devices/poll", FakeReply::json(200, kConfirmed));
  fs::create_directories(appData / "tarnwick");
  writeFileForTest(configFile(), R"({"requireSealed":true,"relayOnly":true})");
  ProcessResult r = run();
  ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
  const std::string saved = readFileForTest(configFile());
  EXPECT_NE(saved.find("\"machineId\": \"m-9\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"requireSealed\": true"), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"relayOnly\": true"), std::string::npos) << saved;
}

TEST_F(LoginTest, AlreadyLoggedInRefusesWithoutAskingTheBackend) {
  fs::create_directories(appData / "tarnwick");
  writeFileForTest(configFile(), R"({"machineId":"m-7","machineName":"den \"pc\"","agentToken":"x"})");
  ProcessResult r = run();
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_EQ(r.Stdout, "");
  EXPECT_EQ(r.Stderr, "Already logged in as machine \"den \\\"pc\\\"\" (id=m-7).\nRun 'tarnwick logout' first to re-pair.\n");
  EXPECT_TRUE(backend.requests().empty());
}

TEST_F(LoginTest, BadInitRepliesGiveTheirMessage) {
  struct Case {
    const char* name;
    FakeReply reply;
    std::string stderrStart;
  };
  FakeReply redirect = FakeReply::json(302, "");
  redirect.Headers = {{"Location", "/elsewhere"}};
  FakeReply htmlType = FakeReply::json(200, R"({"userCode":"Q","expiresIn":0})");
  htmlType.ContentType = "text/html";
  FakeReply cut = FakeReply::json(200, kInit);
  cut.CloseMidBody = true;
  std::string huge = R"({"userCode":")" + std::string(10 * 1024 * 1024, 'x') + R"(","expiresIn":0})";
  const Case cases[] = {
      {"refused", FakeReply::json(500, "boom"), "init failed (500): boom\n"},
      {"escape sequences in the body", FakeReply::json(500, "\x1b]0;title\x07" "boom\x7f"),
       "init failed (500): \\x1b]0;title\\aboom\\x7f\n"},
      {"redirect not followed", redirect, "init failed (302): \n"},
      {"garbage", FakeReply::json(200, "<html>hello</html>"), "init: bad json: "},
      {"truncated JSON", FakeReply::json(200, R"({"userCode":"AB)"), "init: bad json: "},
      {"not an object", FakeReply::json(200, "[1,2]"), "init: bad json: "},
      {"wrong type", FakeReply::json(200, R"({"expiresIn":"600"})"), "init: bad json: "},
      {"fraction", FakeReply::json(200, R"({"expiresIn":600.5})"), "init: bad json: "},
      {"ten megabytes, cut at the limit", FakeReply::json(200, huge), "init: bad json: "},
      {"closed mid-body", cut, "init: bad json: "},
      {"content type ignored", htmlType, "\nTimed out waiting for confirmation.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backend.reply("/devices/init", c.reply);
    ProcessResult r = run();
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_EQ(r.Stderr.substr(0, c.stderrStart.size()), c.stderrStart) << r.Stderr;
    EXPECT_LT(r.Stderr.size(), 1000u);
  }
  EXPECT_TRUE(backend.requestsTo("/elsewhere").empty());
  EXPECT_TRUE(backend.requestsTo("/devices/poll").empty());
  EXPECT_FALSE(fs::exists(configFile()));
}

// The backend's words reach the user's terminal with their control
// characters escaped, so a reply cannot move the cursor, clear the screen or
// retitle the window.
TEST_F(LoginTest, BackendTextIsShownWithControlCharactersEscaped) {
  backend.reply("/devices/init",
                FakeReply::json(200, R"({"userCode":"AB\u001b[2J\u009b31mCD","deviceCode":"d","expiresIn":600,)"
                                     R"("pollInterval":1})"));
  backend.reply("/devices/poll", FakeReply::json(200, R"({"status":"ok","agentToken":"t",)"
                                                      R"("machineId":"m\u001b]0;x\u0007","machineName":"pc"})"));
  ProcessResult r = run();
  ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
  EXPECT_NE(r.Stdout.find("\u2502       AB\\x1b[2J\\u009b31mCD\n"), std::string::npos) << r.Stdout;
  EXPECT_NE(r.Stdout.find("Logged in as \"pc\" (id=m\\x1b]0;x\\a).\n"), std::string::npos) << r.Stdout;
  EXPECT_EQ(r.Stdout.find('\x1b'), std::string::npos);
}

TEST_F(LoginTest, UnreachableBackendFailsTheInit) {
  ProcessOptions options;
  options.Env = {{"APPDATA", appData.path().string()}, {"TARNWICK_BACKEND_URL", "http://127.0.0.1:9/"}};
  ProcessResult r = runTarnwick({"login"}, options);
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_EQ(r.Stderr.rfind("init failed: POST http://127.0.0.1:9/devices/init: ", 0), 0u) << r.Stderr;
}

TEST_F(LoginTest, CtrlCWhilePollingLeavesNoFile) {
  backend.reply("/devices/init", FakeReply::json(200, kInit));
  backend.reply("/devices/poll", FakeReply::json(200, kPending));
  ProcessOptions options;
  options.Env = {{"APPDATA", appData.path().string()}, {"TARNWICK_BACKEND_URL", backend.baseURL()}};
  ChildProcess login({tarnwickBinary(), "login"}, options);
  ASSERT_TRUE(login.waitForOutput(Stream::Stdout, "Waiting for confirmation.", std::chrono::seconds(10)));
  login.signal(SIGINT);
  ProcessResult r = login.wait(std::chrono::seconds(10));
  EXPECT_EQ(r.Signal, SIGINT);
  EXPECT_FALSE(fs::exists(configFile()));
  if (fs::exists(appData / "tarnwick")) {
    EXPECT_TRUE(listFolder(appData / "tarnwick").empty());
  }
}

class LoginTlsTest : public ::testing::Test {
 protected:
  TempDir appData;
  TempDir emptyStore;

  ProcessResult login(const FakeBackend& backend, bool trust) {
    ProcessOptions options;
    options.Env = {{"APPDATA", appData.path().string()},
                   {"TARNWICK_BACKEND_URL", backend.baseURL()},
                   // The test authority, or a store that trusts nothing.
                   {"SSL_CERT_FILE", trust ? backend.authorityFile() : (emptyStore / "none.pem").string()},
                   {"SSL_CERT_DIR", emptyStore.path().string()}};
    return runTarnwick({"login"}, options);
  }
};

TEST_F(LoginTlsTest, TrustedAuthorityAndMatchingNameLogIn) {
  FakeBackend backend(FakeBackendOptions{true, {"localhost"}});
  backend.reply("/devices/init", FakeReply::json(200, kInit));
  backend.reply("/devices/poll", FakeReply::json(200, kConfirmed));
  ProcessResult r = login(backend, true);
  ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
  EXPECT_NE(readFileForTest(appData / "tarnwick" / "agent.json").find("https://localhost:"), std::string::npos);
}

TEST_F(LoginTlsTest, UntrustedOrMisnamedCertificateFailsTheInit) {
  FakeBackend misnamed(FakeBackendOptions{true, {"other.invalid"}});
  FakeBackend untrusted(FakeBackendOptions{true, {"localhost"}});
  struct Case {
    const FakeBackend* backend;
    bool trust;
    std::string reason;
  };
  for (const Case& c : {Case{&untrusted, false, "certificate verify failed: unable to get local issuer certificate"},
                        Case{&misnamed, true, "certificate verify failed: hostname mismatch"}}) {
    SCOPED_TRACE(c.reason);
    ProcessResult r = login(*c.backend, c.trust);
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_EQ(r.Stderr.rfind("init failed: POST " + c.backend->baseURL() + "/devices/init: ", 0), 0u) << r.Stderr;
    EXPECT_NE(r.Stderr.find(c.reason), std::string::npos) << r.Stderr;
    // The request itself never reached the server.
    EXPECT_TRUE(c.backend->requests().empty());
  }
}

TEST(Logout, RemovesBothFilesAndSucceedsWithout) {
  TempDir appData;
  ProcessOptions options;
  options.Env = {{"APPDATA", appData.path().string()}};
  fs::create_directories(appData / "tarnwick");
  writeFileForTest(appData / "tarnwick" / "agent.json", "{}");
  writeFileForTest(appData / "tarnwick" / "secret.bin", std::string(32, 'x'));
  for (int round = 0; round < 2; ++round) {
    ProcessResult r = runTarnwick({"logout", "extra"}, options);
    EXPECT_EQ(r.ExitCode, 0);
    EXPECT_EQ(r.Stdout, "Logged out.\n");
    EXPECT_EQ(r.Stderr, "");
    EXPECT_TRUE(listFolder(appData / "tarnwick").empty());
  }
  // A configuration that cannot be removed.
  fs::create_directories(appData / "tarnwick" / "agent.json" / "inside");
  ProcessResult r = runTarnwick({"logout"}, options);
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_EQ(r.Stdout, "");
  EXPECT_EQ(r.Stderr.rfind("couldn't clear config: ", 0), 0u) << r.Stderr;
}

// ---- In-process: the polling schedule, checked without waiting.

class LoginFlowTest : public ::testing::Test {
 protected:
  TempDir appData;
  FakeBackend backend;
  ScopedEnv env{{{"APPDATA", appData.path().string()}, {"TARNWICK_BACKEND_URL", backend.baseURL()}}};
  JumpingClock clock;
  std::string out, err;

  int login(std::shared_ptr<net::HttpClient> client = nullptr) {
    LoginOptions options;
    options.Client = client ? client : net::newHttpClient(std::chrono::seconds(15));
    options.Clock = clock.clock();
    options.Out = [this](std::string_view text) { out += text; };
    options.Err = [this](std::string_view text) { err += text; };
    return runIo(loginFlow(std::move(options)));
  }
};

TEST_F(LoginFlowTest, PollIntervalAndDeadline) {
  struct Case {
    std::string pollInterval;  // JSON member text, or empty for none
    std::chrono::seconds interval;
    std::size_t polls;  // within a 10-second code lifetime
  };
  const Case cases[] = {
      {R"(,"pollInterval":0)", std::chrono::seconds(2), 5},
      {R"(,"pollInterval":-3)", std::chrono::seconds(2), 5},
      {R"(,"pollInterval":null)", std::chrono::seconds(2), 5},
      {"", std::chrono::seconds(2), 5},
      {R"(,"pollInterval":5)", std::chrono::seconds(5), 2},
      {R"(,"pollInterval":3)", std::chrono::seconds(3), 4},  // the last poll goes out after the deadline
  };
  backend.reply("/devices/poll", FakeReply::json(200, kPending));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pollInterval);
    clock.sleeps.clear();
    out.clear();
    err.clear();
    backend.reply("/devices/init", FakeReply::json(200, R"({"userCode":"C","deviceCode":"d","expiresIn":10)" + c.pollInterval + "}"));
    auto before = backend.requestsTo("/devices/poll").size();
    EXPECT_EQ(login(), 1);
    EXPECT_EQ(backend.requestsTo("/devices/poll").size() - before, c.polls);
    EXPECT_EQ(clock.sleeps, std::vector<BackendClock::Clock::duration>(c.polls, c.interval));
    EXPECT_EQ(out, box("C", "0", backend.baseURL()) + std::string(c.polls, '.'));
    EXPECT_EQ(err, "\nTimed out waiting for confirmation.\n");
  }
}

TEST_F(LoginFlowTest, ABackendThatNeverAnswersFailsWithinTheLimit) {
  FakeReply never;
  never.Never = true;
  backend.reply("/devices/init", never);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(login(net::newHttpClient(std::chrono::milliseconds(300))), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(err, "init failed: POST " + backend.baseURL() + "/devices/init: timeout after 300ms awaiting the reply\n");
  EXPECT_EQ(out, "");
}

TEST_F(LoginFlowTest, PollsThatNeverAnswerAreRetried) {
  backend.reply("/devices/init", FakeReply::json(200, R"({"userCode":"C","deviceCode":"d","expiresIn":600})"));
  FakeReply never;
  never.Never = true;
  backend.queue("/devices/poll", {never});
  backend.reply("/devices/poll", FakeReply::json(200, kConfirmed));
  EXPECT_EQ(login(net::newHttpClient(std::chrono::milliseconds(300))), 0) << err;
  EXPECT_NE(out.find(".. \u2713\n"), std::string::npos) << out;
}

TEST(LoginReplies, DecodingRules) {
  auto init = decodeInitResp(R"({"USERCODE":"u","deviceCode":null,"ExpiresIn":61,"extra":[1,{}],"pollinterval":4})");
  ASSERT_TRUE(init) << init.error().message();
  EXPECT_EQ(init->UserCode, "u");
  EXPECT_EQ(init->DeviceCode, "");
  EXPECT_EQ(init->ExpiresIn, 61);
  EXPECT_EQ(init->PollInterval, 4);
  EXPECT_TRUE(decodeInitResp("null"));
  for (const char* bad : {"", "{", "[]", "\"x\"", R"({"userCode":5})", R"({"expiresIn":1e3})",
                          R"({"expiresIn":18446744073709551615})", R"({"a":1} x)"}) {
    EXPECT_FALSE(decodeInitResp(bad)) << bad;
  }
  auto poll = decodePollResp(R"({"status":"ok","machineName":"a","machineName":"b"})");
  ASSERT_TRUE(poll);
  EXPECT_EQ(poll->MachineName, "b");
}

}  // namespace
}  // namespace tarnwick::testing
