#include "session/tmux.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>

#include <cstdlib>
#include <filesystem>

#include "common/io_run.hpp"
#include "common/recording_sender.hpp"
#include "common/temp_dir.hpp"
#include "platform/process.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using testing::makeRecorder;
using testing::runIo;
using testing::runIoUntil;
using testing::TempDir;

TmuxSessionPayload entry(std::string name, std::int64_t windows, std::int64_t attached,
                         std::optional<std::int64_t> created) {
  return {std::move(name), windows, attached, created};
}

TEST(TmuxParse, ListLines) {
  struct Case {
    std::string output;
    std::vector<TmuxSessionPayload> sessions;
  };
  const Case cases[] = {
      {"main\t3\t1\t42", {entry("main", 3, 1, 42)}},
      {"main\t3\tx\t42", {entry("main", 3, 0, 42)}},
      {"main\t3\t1\t0", {entry("main", 3, 1, std::nullopt)}},
      {"main\t3\t1\tword", {entry("main", 3, 1, std::nullopt)}},
      {"main\t3\t1\t-7", {entry("main", 3, 1, std::nullopt)}},
      {"main\t3\t1", {}},
      {"\t3\t1\t42", {}},
      {"", {}},
      {" \n\t \n", {}},
      {"a\t1\t0\t10\textra\tfields\nb b\t+2\t-1\t99999999999\n\nc\t\t\t", {entry("a", 1, 0, 10),
                                                                           entry("b b", 2, -1, 99999999999),
                                                                           entry("c", 0, 0, std::nullopt)}},
      {"big\t99999999999999999999\t1\t5", {entry("big", 0, 1, 5)}},  // out of range: 0
      {"cr\t1\t1\t42\r", {entry("cr", 1, 1, std::nullopt)}},          // lines are not trimmed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(parseTmuxSessions(c.output), c.sessions);
  }
}

TEST(TmuxParse, NoSessionsPhrases) {
  EXPECT_TRUE(tmuxNoSessions("no server running on /tmp/tmux-1000/default"));
  EXPECT_TRUE(tmuxNoSessions("No Server Running"));
  EXPECT_TRUE(tmuxNoSessions("failed to connect to server"));
  EXPECT_TRUE(tmuxNoSessions("NO SESSIONS"));
  // tmux 3.3 before any server ran: no socket, so no server.
  EXPECT_TRUE(tmuxNoSessions("error connecting to /tmp/tmux-1000/default (No such file or directory)"));
  // Listed while the server exits after its last session ended.
  EXPECT_TRUE(tmuxNoSessions("server exited unexpectedly"));
  EXPECT_FALSE(tmuxNoSessions("error connecting to /tmp/tmux-1000/default (Permission denied)"));
  EXPECT_FALSE(tmuxNoSessions("can't find session: x"));
  EXPECT_FALSE(tmuxNoSessions(""));
}

TEST(TmuxNames, Validation) {
  const std::string unsupported = " contains unsupported characters";
  struct Case {
    std::string name;
    std::string error;  // empty: accepted
  };
  std::string threeByte;
  for (int i = 0; i < 22; ++i) threeByte += "\xe6\x97\xa5";  // 66 bytes
  const Case cases[] = {
      {"", "tmux session name is required"},
      {std::string(64, 'a'), ""},
      {std::string(65, 'a'), "tmux session name is too long"},
      {threeByte, "tmux session name is too long"},
      {threeByte.substr(0, 63), ""},
      {"work-1.2_x", ""},
      {"-leading", ""},
      {"caf\xc3\xa9", ""},                  // Latin letter with accent
      {"\xce\x95\xce\xbb\xce\xbb\xce\xac", ""},  // Greek
      {"\xd9\xa1\xd9\xa2\xd9\xa3", ""},     // Arabic-Indic digits
      {"a b", "tmux session name \"a b\"" + unsupported},
      {"a:b", "tmux session name \"a:b\"" + unsupported},
      {"a/b", "tmux session name \"a/b\"" + unsupported},
      {"a$b", "tmux session name \"a$b\"" + unsupported},
      {"a\"b", "tmux session name \"a\\\"b\"" + unsupported},
      {std::string("a\x01z", 3), "tmux session name \"a\\x01z\"" + unsupported},
      {"tab\there", "tmux session name \"tab\\there\"" + unsupported},
      {"a\xff", "tmux session name \"a\\xff\"" + unsupported},              // invalid UTF-8
      {"a\xed\xa0\x80", "tmux session name \"a\\xed\\xa0\\x80\"" + unsupported},  // surrogate
      {"\xe2\x85\xab", "tmux session name \"\xe2\x85\xab\"" + unsupported},  // Roman numeral: not a decimal digit
      {"x\xc2\xb2", "tmux session name \"x\xc2\xb2\"" + unsupported},        // superscript two
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = validateTmuxSessionName(c.name);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(TmuxBackend, Choice) {
  std::vector<std::vector<std::string>> probes;
  auto lookup = [&](std::vector<std::string> present, bool probeOk, bool windows) {
    TmuxLookup l;
    l.windows = windows;
    l.find = [present](std::string_view name) -> std::optional<std::string> {
      for (const auto& p : present)
        if (p == name) return "C:\\bin\\" + p;
      return std::nullopt;
    };
    l.probe = [&probes, probeOk](const std::vector<std::string>& argv) {
      probes.push_back(argv);
      return probeOk;
    };
    return l;
  };

  auto wsl = tmuxCommandBase(lookup({"wsl.exe", "tmux.exe"}, true, true));
  ASSERT_TRUE(wsl);
  EXPECT_EQ(wsl->Prefix, (std::vector<std::string>{"C:\\bin\\wsl.exe", "tmux"}));
  EXPECT_EQ(wsl->Backend, "wsl");
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ(probes[0], (std::vector<std::string>{"C:\\bin\\wsl.exe", "sh", "-lc", "command -v tmux >/dev/null 2>&1"}));

  auto native = tmuxCommandBase(lookup({"wsl.exe", "tmux.exe"}, false, true));
  ASSERT_TRUE(native);
  EXPECT_EQ(native->Prefix, std::vector<std::string>{"C:\\bin\\tmux.exe"});
  EXPECT_EQ(native->Backend, "native");

  probes.clear();
  auto none = tmuxCommandBase(lookup({}, true, true));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "tmux not found; install tmux in WSL and run Claude there");
  EXPECT_TRUE(probes.empty());

  auto posix = tmuxCommandBase(lookup({"tmux"}, false, false));
  ASSERT_TRUE(posix);
  EXPECT_EQ(posix->Prefix, std::vector<std::string>{"C:\\bin\\tmux"});
  EXPECT_EQ(posix->Backend, "native");
  EXPECT_TRUE(probes.empty());
  auto posixNone = tmuxCommandBase(lookup({"tmux.exe", "wsl.exe"}, true, false));
  ASSERT_FALSE(posixNone);
  EXPECT_EQ(posixNone.error().message(), "tmux not found; install tmux and run Claude there");
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A fake tmux on a private search path: prints text and exits with status.
class FakeTmux : public ::testing::Test {
 protected:
  void install(const std::string& script) {
    auto path = dir_ / "tmux";
    testing::writeFileForTest(path, "#!/bin/sh\n" + script + "\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  TempDir dir_;
  ScopedEnv path_{"PATH", std::nullopt};
  void SetUp() override { ::setenv("PATH", (dir_.path().string() + ":/usr/bin:/bin").c_str(), 1); }
};

TEST_F(FakeTmux, FailedListsAndActions) {
  struct Case {
    std::string script;
    std::optional<std::string> message;
  };
  const Case cases[] = {
      {"echo '  something broke  '; exit 1", "something broke"},
      {"exit 3", "exit status 3"},
      {"echo 'No Sessions' >&2; exit 1", std::nullopt},
      {"echo 'error: no server running on /x'; exit 1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    install(c.script);
    auto list = runIo(listTmuxSessions());
    EXPECT_TRUE(list.Available);
    EXPECT_EQ(list.Backend, "native");
    EXPECT_EQ(list.Message, c.message);
    EXPECT_TRUE(list.Sessions.empty());
  }

  install("printf 'one\\t1\\t0\\t5\\ntwo\\t2\\t1\\t6\\n'");
  auto list = runIo(listTmuxSessions());
  EXPECT_EQ(list.Message, std::nullopt);
  EXPECT_EQ(list.Sessions, (std::vector<TmuxSessionPayload>{entry("one", 1, 0, 5), entry("two", 2, 1, 6)}));

  install("exit 2");
  auto killed = runIo(killTmuxSession("x"));
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().message(), "exit status 2");
  install("echo \"args: $*\" >&2; exit 1");
  auto renamed = runIo(renameTmuxSession("old", "new"));
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().message(), "args: rename-session -t =old new");
  install("echo \"args: $*\" > " + (dir_ / "ran").string());
  EXPECT_TRUE(runIo(killTmuxSession("x")));
  EXPECT_EQ(testing::readFileForTest(dir_ / "ran"), "args: kill-session -t =x\n");
}

TEST_F(FakeTmux, ListingIsBounded) {
  install("sleep 60");
  // The ten-second limit applies; the fake sleeps longer.
  auto list = runIo(listTmuxSessions());
  EXPECT_TRUE(list.Available);
  EXPECT_EQ(list.Message, "timed out after 10s");
}

TEST(TmuxMissing, EverythingSaysSoAndRenameToItselfStillSucceeds) {
  TempDir empty;
  ScopedEnv path("PATH", empty.path().string());
  auto list = runIo(listTmuxSessions());
  EXPECT_FALSE(list.Available);
  EXPECT_EQ(list.Backend, std::nullopt);
  EXPECT_EQ(list.Message, "tmux not found; install tmux and run Claude there");
  EXPECT_TRUE(list.Sessions.empty());
  for (auto r : {runIo(killTmuxSession("a")), runIo(renameTmuxSession("a", "b"))}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "tmux not found; install tmux and run Claude there");
  }
  EXPECT_TRUE(runIo(renameTmuxSession("same", "same")));
  auto opened = runIo(openTmuxCreateSession("a", 80, 24));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), "tmux not found; install tmux and run Claude there");
}

TEST(TmuxMissing, InvalidNamesAreRejectedBeforeAnythingRuns) {
  TempDir empty;
  ScopedEnv path("PATH", empty.path().string());  // nothing could run anyway
  EXPECT_EQ(runIo(killTmuxSession("")).error().message(), "tmux session name is required");
  EXPECT_EQ(runIo(renameTmuxSession("ok", std::string(65, 'n'))).error().message(), "tmux session name is too long");
  EXPECT_EQ(runIo(renameTmuxSession("a b", "a b")).error().message(),
            "tmux session name \"a b\" contains unsupported characters");
  EXPECT_EQ(runIo(openTmuxAttachSession("x;y", 80, 24)).error().message(),
            "tmux session name \"x;y\" contains unsupported characters");
  EXPECT_EQ(runIo(openTmuxCreateSession("", 80, 24)).error().message(), "tmux session name is required");
}

// The real tmux, with a server of its own for each test.
class RealTmux : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(findExecutable("tmux")) << "tmux is not installed"; }
  void TearDown() override { runCommand({"tmux", "kill-server"}, 10s); }

  // Registers the session and runs its read loop, as the connection handler does.
  struct Running {
    std::shared_ptr<Session> session;
    std::shared_ptr<testing::RecordingSender> rec = makeRecorder();
    bool done = false;
    std::optional<std::int32_t> code;
    explicit Running(std::shared_ptr<Session> s) : session(std::move(s)) {
      registry.Add(session);
      session->SetOnExit([this](std::int32_t c) -> asio::awaitable<void> {
        code = c;
        co_return;
      });
      runIo(session->Attach(rec, 0));
      asio::co_spawn(ioContext(), session->ReadLoop(), [this](std::exception_ptr) { done = true; });
    }
    ~Running() {
      session->Close();
      runIoUntil([this] { return done; });
    }
  };

  std::optional<TmuxSessionPayload> find(const std::string& name) {
    auto list = runIo(listTmuxSessions());
    for (const auto& s : list.Sessions)
      if (s.Name == name) return s;
    return std::nullopt;
  }

  TempDir dir_;
  ScopedEnv tmpdir_{"TMUX_TMPDIR", dir_.path().string()};
  ScopedEnv nested_{"TMUX", std::nullopt};
  // The shell inside tmux starts as a login shell: with the user's own home
  // it would run the user's start-up files, which may wait on locks shared
  // with every other shell on the machine (a version manager's rehash lock
  // that a killed shell left behind holds each new shell for a minute).
  ScopedEnv home_{"HOME", dir_.path().string()};
};

TEST_F(RealTmux, CreateListAttachRenameKill) {
  // Before any server ran, tmux reports that its socket is missing: that is
  // no server, so the list is available and empty, without a message.
  auto fresh = runIo(listTmuxSessions());
  EXPECT_TRUE(fresh.Available);
  EXPECT_EQ(fresh.Backend, "native");
  EXPECT_EQ(fresh.Message, std::nullopt);
  EXPECT_TRUE(fresh.Sessions.empty());

  auto created = runIo(openTmuxCreateSession("work", 100, 30));
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ((*created)->Name, "work");
  Running first(*created);
  runIoUntil([&] {
    auto s = find("work");
    return s && s->Attached == 1;
  });
  auto listed = *find("work");
  EXPECT_EQ(listed.Windows, 1);
  ASSERT_TRUE(listed.CreatedAt);
  EXPECT_GT(*listed.CreatedAt, 1600000000);

  // Typing into the session reaches the shell inside tmux.
  EXPECT_TRUE(runIo((*created)->Write(Bytes{'e', 'c', 'h', 'o', ' ', 'h', 'i', '$', '(', ')', 'x', '\r'})));
  runIoUntil([&] { return first.rec->text().find("hix") != std::string::npos; });

  EXPECT_TRUE(runIo(renameTmuxSession("work", "play")));
  EXPECT_FALSE(find("work"));
  ASSERT_TRUE(find("play"));

  auto attached = runIo(openTmuxAttachSession("play", 80, 24));
  ASSERT_TRUE(attached) << attached.error().message();
  EXPECT_EQ((*attached)->Name, "play");
  Running second(*attached);
  runIoUntil([&] {
    auto s = find("play");
    return s && s->Attached == 2;
  });

  // create with -A joins the existing session instead of failing.
  auto again = runIo(openTmuxCreateSession("play", 80, 24));
  ASSERT_TRUE(again);
  {
    Running third(*again);
    runIoUntil([&] {
      auto s = find("play");
      return s && s->Attached == 3;
    });
  }  // closing a session ends only its tmux client
  runIoUntil([&] {
    auto s = find("play");
    return s && s->Attached == 2;
  });

  EXPECT_TRUE(runIo(killTmuxSession("play")));
  // The clients end with the session; their sessions report and close.
  runIoUntil([&] { return first.done && second.done; });
  EXPECT_EQ(first.code, 0);
  EXPECT_EQ(second.code, 0);
  auto empty = runIo(listTmuxSessions());
  EXPECT_TRUE(empty.Available);
  EXPECT_EQ(empty.Message, std::nullopt);  // "no server running"
  EXPECT_TRUE(empty.Sessions.empty());
}

// tmux takes "-t main" for "main2" when no "main" exists: every operation
// must name its session exactly.
TEST_F(RealTmux, NamesMatchExactlyNeverByPrefix) {
  ASSERT_TRUE(runCommand({"tmux", "new-session", "-d", "-s", "main2"}, 10s).status);
  auto main2Attached = [&] {
    auto s = find("main2");
    return s ? std::optional<std::int64_t>(s->Attached) : std::nullopt;
  };

  auto killed = runIo(killTmuxSession("main"));
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().message(), "can't find session: main");
  auto renamed = runIo(renameTmuxSession("main", "other"));
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().message(), "can't find session: main");
  EXPECT_FALSE(find("other"));
  EXPECT_EQ(main2Attached(), 0);

  auto missing = runIo(openTmuxAttachSession("main", 80, 24));
  ASSERT_TRUE(missing);
  {
    Running client(*missing);
    runIoUntil([&] { return client.done; });
    EXPECT_EQ(client.code, 1);
    EXPECT_NE(client.rec->text().find("can't find session"), std::string::npos) << client.rec->text();
  }
  EXPECT_EQ(main2Attached(), 0);

  // Creating "main" makes a session of its own rather than joining "main2".
  auto created = runIo(openTmuxCreateSession("main", 80, 24));
  ASSERT_TRUE(created);
  Running own(*created);
  runIoUntil([&] {
    auto s = find("main");
    return s && s->Attached == 1;
  });
  EXPECT_EQ(main2Attached(), 0);

  EXPECT_TRUE(runIo(killTmuxSession("main")));
  runIoUntil([&] { return own.done; });
  EXPECT_FALSE(find("main"));
  EXPECT_EQ(main2Attached(), 0);
}

// tmux stores "v1.2" as "v1_2" and reads "=v1.2" as session "v1", pane 2:
// a name with a full stop must reach the same session in every operation,
// and the listed name must work again as given.
TEST_F(RealTmux, FullStopsInNamesMeanWhatTmuxMakesOfThem) {
  auto created = runIo(openTmuxCreateSession("v1.2", 80, 24));
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ((*created)->Name, "v1_2");
  Running first(*created);
  runIoUntil([&] {
    auto s = find("v1_2");
    return s && s->Attached == 1;
  });

  auto attached = runIo(openTmuxAttachSession("v1.2", 80, 24));
  ASSERT_TRUE(attached) << attached.error().message();
  EXPECT_EQ((*attached)->Name, "v1_2");
  Running second(*attached);
  runIoUntil([&] {
    auto s = find("v1_2");
    return s && s->Attached == 2;
  });

  // The new name is mapped as tmux maps it; the old one is found either way.
  auto renamed = runIo(renameTmuxSession("v1.2", "v2.0"));
  ASSERT_TRUE(renamed) << renamed.error().message();
  EXPECT_FALSE(find("v1_2"));
  ASSERT_TRUE(find("v2_0"));
  // Naming a session by what it is already called changes nothing.
  EXPECT_TRUE(runIo(renameTmuxSession("v2_0", "v2.0")));

  auto killed = runIo(killTmuxSession("v2.0"));
  ASSERT_TRUE(killed) << killed.error().message();
  runIoUntil([&] { return first.done && second.done; });
  EXPECT_EQ(first.code, 0);
  EXPECT_EQ(second.code, 0);
  EXPECT_FALSE(find("v2_0"));
}

TEST_F(RealTmux, FailuresCarryTmuxsWords) {
  auto created = runIo(openTmuxCreateSession("only", 80, 24));
  ASSERT_TRUE(created);
  Running r(*created);
  runIoUntil([&] { return find("only").has_value(); });

  auto killed = runIo(killTmuxSession("ghost"));
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().message(), "can't find session: ghost");
  // A new name that looks like an option is refused by tmux itself.
  auto renamed = runIo(renameTmuxSession("only", "-bad"));
  ASSERT_FALSE(renamed);
  EXPECT_NE(renamed.error().message().find("unknown flag"), std::string::npos) << renamed.error().message();
  ASSERT_TRUE(find("only"));

  // Attaching to a session that does not exist starts a client that says so
  // and ends.
  auto missing = runIo(openTmuxAttachSession("ghost", 80, 24));
  ASSERT_TRUE(missing);
  Running client(*missing);
  runIoUntil([&] { return client.done; });
  EXPECT_EQ(client.code, 1);
  EXPECT_NE(client.rec->text().find("can't find session"), std::string::npos) << client.rec->text();
}

}  // namespace
}  // namespace tarnwick
