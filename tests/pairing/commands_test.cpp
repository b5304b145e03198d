// The legacy commands --show-pairing and --reset-pairing, run through the
// real executable with APPDATA pointing at a temporary folder.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "common/process.hpp"
#include "common/temp_dir.hpp"
#include "pairing/pairing.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using testing::readFileForTest;
using testing::runTarnwick;
using testing::writeFileForTest;

struct LegacyCommands : ::testing::Test {
  testing::TempDir appData;
  fs::path secretFile = appData / "tarnwick" / "secret.bin";

  testing::ProcessResult run(const std::vector<std::string>& args) {
    testing::ProcessOptions options;
    options.Env = {{"APPDATA", appData.path().string()}};
    return runTarnwick(args, options);
  }
  Bytes fileBytes() const {
    const std::string content = readFileForTest(secretFile);
    return Bytes(content.begin(), content.end());
  }
  // The secret carried by a printed pairing URL.
  static Bytes urlSecret(const std::string& out) {
    const auto at = out.find("&secret=");
    if (at == std::string::npos) return {};
    std::string part = out.substr(at + 8);
    if (!part.empty() && part.back() == '\n') part.pop_back();
    return decodePairingSecret(part).value_or(Bytes{});
  }
};

TEST_F(LegacyCommands, ShowPairingCreatesTheSecretAndPrintsItsURL) {
  const auto first = run({"--show-pairing"});
  EXPECT_EQ(first.ExitCode, 0) << first.Stderr;
  EXPECT_EQ(first.Stderr, "");
  const Bytes secret = fileBytes();
  ASSERT_EQ(secret.size(), 32u);
  EXPECT_EQ(first.Stdout, pairingURL(hostname(), 8910, secret) + "\n");
  EXPECT_EQ(urlSecret(first.Stdout), secret);

  // The same secret on every later run; the port only changes the URL.
  const auto second = run({"--show-pairing", "--port", "7000"});
  EXPECT_EQ(second.ExitCode, 0);
  EXPECT_EQ(second.Stdout, pairingURL(hostname(), 7000, secret) + "\n");
  EXPECT_EQ(fileBytes(), secret);
}

TEST_F(LegacyCommands, ShowPairingReplacesAWrongSizedFile) {
  for (std::size_t size : {31u, 33u}) {
    fs::create_directories(secretFile.parent_path());
    writeFileForTest(secretFile, std::string(size, 'x'));
    const auto r = run({"--show-pairing"});
    EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
    const Bytes secret = fileBytes();
    ASSERT_EQ(secret.size(), 32u);
    EXPECT_NE(secret, Bytes(32, 'x'));
    EXPECT_EQ(urlSecret(r.Stdout), secret);
  }
}

TEST_F(LegacyCommands, ShowPairingFailsWhenNoSecretCanBeMade) {
  // The configuration folder would have to be made inside a regular file.
  testing::ProcessOptions options;
  writeFileForTest(appData / "file", "x");
  options.Env = {{"APPDATA", (appData / "file").string()}};
  const auto r = runTarnwick({"--show-pairing"}, options);
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_EQ(r.Stdout, "");
  EXPECT_TRUE(r.Stderr.starts_with("secret: ")) << r.Stderr;
  EXPECT_TRUE(r.Stderr.ends_with("\n"));
}

TEST_F(LegacyCommands, ResetPairingRemovesTheSecret) {
  ASSERT_EQ(run({"--show-pairing"}).ExitCode, 0);
  ASSERT_TRUE(fs::exists(secretFile));
  const auto reset = run({"--reset-pairing", "ignored", "--words"});
  EXPECT_EQ(reset.ExitCode, 0);
  EXPECT_EQ(reset.Stdout, "pairing secret reset\n");
  EXPECT_EQ(reset.Stderr, "");
  EXPECT_FALSE(fs::exists(secretFile));

  // No file is reset already.
  const auto again = run({"--reset-pairing"});
  EXPECT_EQ(again.ExitCode, 0);
  EXPECT_EQ(again.Stdout, "pairing secret reset\n");
  EXPECT_EQ(again.Stderr, "");

  // The next --show-pairing makes a new secret.
  const auto fresh = run({"--show-pairing"});
  EXPECT_EQ(fresh.ExitCode, 0);
  EXPECT_EQ(urlSecret(fresh.Stdout), fileBytes());
}

TEST_F(LegacyCommands, ResetPairingReportsOtherFailures) {
  fs::create_directories(secretFile);  // a folder where the file should be
  const auto r = run({"--reset-pairing"});
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_EQ(r.Stdout, "");
  EXPECT_TRUE(r.Stderr.starts_with("delete: ")) << r.Stderr;
  EXPECT_NE(r.Stderr.find("secret.bin"), std::string::npos) << r.Stderr;
  EXPECT_TRUE(fs::exists(secretFile));
}

#ifndef _WIN32
// A secret file that is there but cannot be read is reported, never
// replaced (the paired devices would lose access without a word), and a
// FIFO is not waited on. Tests run as root, so a folder stands in for an
// unreadable file.
TEST_F(LegacyCommands, ShowPairingReportsASecretThatCannotBeRead) {
  struct Case {
    const char* name;
    void (*make)(const fs::path&);
    fs::file_type type;
  };
  const Case cases[] = {
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, fs::file_type::fifo},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }, fs::file_type::directory},
  };
  fs::create_directories(secretFile.parent_path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make(secretFile);
    testing::ProcessOptions options;
    options.Env = {{"APPDATA", appData.path().string()}};
    options.Timeout = std::chrono::seconds(10);
    const auto r = runTarnwick({"--show-pairing"}, options);
    EXPECT_FALSE(r.TimedOut);
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_EQ(r.Stdout, "");
    EXPECT_EQ(r.Stderr, "secret: read " + secretFile.string() + ": not a regular file; remove it\n");
    EXPECT_EQ(fs::symlink_status(secretFile).type(), c.type);
    fs::remove(secretFile);
  }
}

TEST_F(LegacyCommands, ShowPairingRefusesAFolderOthersCanWrite) {
  fs::create_directories(secretFile.parent_path());
  fs::permissions(secretFile.parent_path(), fs::perms::all);
  const auto r = run({"--show-pairing"});
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_EQ(r.Stdout, "");
  const std::string dir = secretFile.parent_path().string();
  EXPECT_EQ(r.Stderr, "secret: folder " + dir + " can be written by other users; make it private with: chmod 700 " +
                          dir + "\n");
  EXPECT_FALSE(fs::exists(secretFile));
}
#endif

}  // namespace
}  // namespace tarnwick
