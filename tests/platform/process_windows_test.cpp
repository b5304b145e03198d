// Windows processes, text conversion and the environment, run under wine.
#include "platform/process.hpp"

#include "platform/process_windows.hpp"

#include <gtest/gtest.h>
#include <shellapi.h>

#include "common/environment.hpp"
#include "platform/child_process_windows.hpp"
#include "common/temp_dir.hpp"
#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "platform/host.hpp"
#include "session/tmux.hpp"

namespace tarnwick {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Text outside every ANSI code page: accents, CJK, an emoji (a surrogate pair).
const std::string kMixed = "Zo\u00eb \u00c5ngstr\u00f6m \u65e5\u672c\u8a9e \U0001F600";
const std::wstring kMixedWide = L"Zo\u00eb \u00c5ngstr\u00f6m \u65e5\u672c\u8a9e \U0001F600";

TEST(WindowsText, WideAndUTF8AreExactInBothDirections) {
  EXPECT_EQ(win::widen(kMixed), kMixedWide);
  EXPECT_EQ(win::narrow(kMixedWide), kMixed);
  EXPECT_EQ(win::narrow(win::widen("")), "");
  // Paths go the same way.
  EXPECT_EQ(platform::pathFromUTF8(kMixed).wstring(), kMixedWide);
  EXPECT_EQ(platform::pathToUTF8(std::filesystem::path(kMixedWide)), kMixed);
}

TEST(WindowsText, ErrorsAreTheSystemsWordsNotNumbers) {
  for (DWORD code : {DWORD{ERROR_FILE_NOT_FOUND}, DWORD{ERROR_ACCESS_DENIED}, DWORD{ERROR_DIRECTORY}}) {
    Error e = win::lastError(code, "open " + kMixed);
    SCOPED_TRACE(e.message());
    const std::string prefix = "open " + kMixed + ": ";
    ASSERT_TRUE(e.message().starts_with(prefix));
    std::string text = e.message().substr(prefix.size());
    EXPECT_FALSE(text.empty());
    EXPECT_NE(text, "error " + std::to_string(code));
    EXPECT_NE(text.find_first_of("abcdefghijklmnopqrstuvwxyz"), std::string::npos);
    EXPECT_NE(text.back(), '\n');
    EXPECT_NE(text.back(), '\r');
    EXPECT_EQ(e.code().value(), static_cast<int>(code));
  }
}

TEST(WindowsText, EnvironmentIsReadAsUTF8) {
  ScopedEnv env({{"TARNWICK_TEST_TEXT", kMixed}, {"TARNWICK_TEST_EMPTY", ""}, {"TARNWICK_TEST_UNSET", std::nullopt}});
  EXPECT_EQ(platform::environmentVariable("TARNWICK_TEST_TEXT"), kMixed);
  EXPECT_EQ(platform::environmentVariable("TARNWICK_TEST_EMPTY"), "");
  EXPECT_EQ(platform::environmentVariable("TARNWICK_TEST_UNSET"), std::nullopt);
  EXPECT_EQ(platform::pathToUTF8(platform::environmentPath("TARNWICK_TEST_TEXT")), kMixed);
}

TEST(WindowsText, ArgumentsOfThisProcessAreUTF8) {
  auto args = platform::commandLineArguments(0, nullptr);
  ASSERT_FALSE(args.empty());
  EXPECT_NE(args[0].find("test_platform"), std::string::npos) << args[0];
}

TEST(WindowsProcess, CommandLineQuotingIsUndoneExactly) {
  const std::vector<std::string> args = {
      "plain", "with space", "", "quote\"inside", "trailing\\", "trailing space\\",
      "back\\\\slash \"q\"", "tab\there", "a\\\\\"b", kMixed, "\\\\server\\share\\dir with space\\",
  };
  std::vector<std::string> argv = {"C:\\Program Files\\x\\prog.exe"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::wstring line = win::composeCommandLine(argv);
  int count = 0;
  wchar_t** parsed = ::CommandLineToArgvW(line.c_str(), &count);
  ASSERT_NE(parsed, nullptr);
  ASSERT_EQ(count, static_cast<int>(argv.size())) << win::narrow(line);
  for (int i = 0; i < count; ++i) EXPECT_EQ(win::narrow(parsed[i]), argv[static_cast<std::size_t>(i)]) << i;
  ::LocalFree(parsed);
}

TEST(WindowsProcess, OSNameAndPlatform) {
  EXPECT_EQ(platform::osName(), "windows");
  EXPECT_TRUE(platformIsWindows());
  auto host = platform::systemHostName();
  ASSERT_TRUE(host) << host.error().message();
  EXPECT_FALSE(host->empty());
}

// A folder on PATH holding empty files with these names: the search only
// looks for files.
struct FakePath {
  TempDir dir;
  std::filesystem::path folder;
  std::optional<ScopedEnv> env;
  explicit FakePath(std::initializer_list<std::string> names) {
    folder = dir.path() / platform::pathFromUTF8("bin \u65e5\u672c");
    std::filesystem::create_directories(folder);
    for (const auto& name : names) testing::writeFileForTest(folder / name, "");
    env.emplace(ScopedEnv::Changes{{"PATH", platform::pathToUTF8(folder)}});
  }
  std::string path(const std::string& name) const { return platform::pathToUTF8(folder / name); }
};

TEST(WindowsProcess, ExecutableSearchOnPathAddsExe) {
  FakePath bin({"tool.exe", "tmux.exe", "wsl.exe"});
  EXPECT_EQ(findExecutable("tool"), bin.path("tool.exe"));
  EXPECT_EQ(findExecutable("tool.exe"), bin.path("tool.exe"));
  EXPECT_EQ(findExecutable("tmux.exe"), bin.path("tmux.exe"));
  EXPECT_EQ(findExecutable("wsl.exe"), bin.path("wsl.exe"));
  EXPECT_EQ(findExecutable("missing.exe"), std::nullopt);
  // A name with a folder is taken as it is.
  EXPECT_EQ(findExecutable(bin.path("tool.exe")), bin.path("tool.exe"));
  EXPECT_EQ(findExecutable(bin.path("missing.exe")), std::nullopt);
}

TEST(WindowsProcess, DefaultShellPrefersPwshThenPowershellThenCmd) {
  {
    FakePath bin({"pwsh.exe", "powershell.exe", "cmd.exe"});
    EXPECT_EQ(defaultShellProgram(), bin.path("pwsh.exe"));
  }
  {
    FakePath bin({"powershell.exe", "cmd.exe"});
    EXPECT_EQ(defaultShellProgram(), bin.path("powershell.exe"));
  }
  {
    FakePath bin({"cmd.exe"});
    EXPECT_EQ(defaultShellProgram(), bin.path("cmd.exe"));
  }
  {
    FakePath bin({});
    EXPECT_EQ(defaultShellProgram(), "cmd.exe");
  }
}

TEST(WindowsProcess, TmuxThroughWslWhenItAnswersElseNativeTmuxExe) {
  {
    // This wsl.exe cannot run, so its probe fails: the native tmux.exe.
    FakePath bin({"wsl.exe", "tmux.exe"});
    auto base = tmuxCommandBase();
    ASSERT_TRUE(base) << base.error().message();
    EXPECT_EQ(base->Prefix, std::vector<std::string>{bin.path("tmux.exe")});
    EXPECT_EQ(base->Backend, "native");
  }
  {
    FakePath bin({"wsl.exe"});
    auto base = tmuxCommandBase();
    ASSERT_FALSE(base);
    EXPECT_EQ(base.error().message(), "tmux not found; install tmux in WSL and run Claude there");
  }
}

TEST(WindowsProcess, RunCommandCapturesOutputAndExitCode) {
  CommandRun ok = runCommand({"cmd.exe", "/c", "echo captured-output"}, std::chrono::seconds(30));
  EXPECT_TRUE(ok.status) << ok.status.error().message();
  EXPECT_NE(ok.output.find("captured-output"), std::string::npos) << ok.output;

  CommandRun failed = runCommand({"cmd.exe", "/c", "echo to-stderr 1>&2& exit 3"}, std::chrono::seconds(30));
  ASSERT_FALSE(failed.status);
  EXPECT_EQ(failed.status.error().message(), "exit status 3");
  EXPECT_NE(failed.output.find("to-stderr"), std::string::npos) << failed.output;

  CommandRun discarded = runCommand({"cmd.exe", "/c", "echo gone"}, std::chrono::seconds(30), false);
  EXPECT_TRUE(discarded.status);
  EXPECT_EQ(discarded.output, "");

  CommandRun missing = runCommand({"no-such-program-" + kMixed}, std::chrono::seconds(30));
  ASSERT_FALSE(missing.status);
  EXPECT_EQ(missing.status.error().message(), "\"no-such-program-" + kMixed + "\": executable file not found in PATH");
}

TEST(WindowsProcess, RunCommandReturnsWhileAGrandchildKeepsTheOutputOpen) {
  // The program ends at once; the child it leaves behind holds the output
  // pipe for a minute. The run ends with the program, its output complete.
  TempDir dir;
  const auto pidFile = dir.path() / "grandchild.pid";
  const auto started = std::chrono::steady_clock::now();
  CommandRun run = runCommand({testing::selfProgram(), "--tarnwick-test-child", "spawn", "inherit",
                               platform::pathToUTF8(pidFile), "exit"},
                              std::chrono::seconds(20));
  const auto took = std::chrono::steady_clock::now() - started;
  HANDLE grandchild = testing::openGrandchild(pidFile, std::chrono::seconds(5));
  EXPECT_NE(grandchild, nullptr) << "the grandchild did not start";
  EXPECT_TRUE(run.status) << run.status.error().message();
  EXPECT_LT(took, std::chrono::seconds(8));
  // Left alone (not a time-out), it is still there.
  if (grandchild != nullptr) {
    EXPECT_FALSE(testing::endsWithin(grandchild, std::chrono::milliseconds(0)));
  }
  testing::endAndClose(grandchild);
}

TEST(WindowsProcess, RunCommandTimeOutEndsTheProgramAndWhatItStarted) {
  TempDir dir;
  const auto pidFile = dir.path() / "grandchild.pid";
  const auto started = std::chrono::steady_clock::now();
  CommandRun run = runCommand({testing::selfProgram(), "--tarnwick-test-child", "spawn", "inherit",
                               platform::pathToUTF8(pidFile), "stay"},
                              std::chrono::seconds(3));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(run.status);
  EXPECT_EQ(run.status.error().message(), "timed out after 3s");
  EXPECT_LT(took, std::chrono::seconds(8));
  HANDLE grandchild = testing::openGrandchild(pidFile, std::chrono::seconds(1));
  if (grandchild != nullptr) {
    EXPECT_TRUE(testing::endsWithin(grandchild, std::chrono::seconds(5)));
  }
  testing::endAndClose(grandchild);
}

}  // namespace
}  // namespace tarnwick
