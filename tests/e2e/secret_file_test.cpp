// The legacy secret file at the start of the real agent: a file that cannot
// be read, or that other users could have planted, ends the agent with a
// "secret: " line instead of a silent new secret. The same for a
// configuration file that other users could have planted ("config: ").
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "e2e/e2e_support.hpp"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;

TEST(SecretFile, ServeRefusesASecretItCannotTrustOrRead) {
  struct Case {
    const char* name;
    void (*prepare)(const fs::path& dir);  // dir: the folder of secret.bin, already made
    std::string message;                   // after "secret: "; {dir} and {file} stand for the paths
  };
  const Case cases[] = {
      {"a FIFO, never waited on",
       [](const fs::path& dir) { ASSERT_EQ(::mkfifo((dir / "secret.bin").c_str(), 0600), 0); },
       "read {file}: not a regular file; remove it"},
      {"a folder at the file's path", [](const fs::path& dir) { fs::create_directory(dir / "secret.bin"); },
       "read {file}: not a regular file; remove it"},
      {"a world-writable folder", [](const fs::path& dir) { fs::permissions(dir, fs::perms::all); },
       "folder {dir} can be written by other users; make it private with: chmod 700 {dir}"},
      {"a group-writable file",
       [](const fs::path& dir) {
         writeFileForTest(dir / "secret.bin", std::string(32, 's'));
         fs::permissions(dir / "secret.bin", static_cast<fs::perms>(0660));
       },
       "file {file} can be written by other users; make it private with: chmod 600 {file}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir appData;
    const fs::path dir = appData / "tarnwick";
    fs::create_directories(dir);
    c.prepare(dir);
    std::string message = c.message;
    for (const auto& [token, value] : {std::pair{std::string("{dir}"), dir.string()},
                                       std::pair{std::string("{file}"), (dir / "secret.bin").string()}}) {
      for (auto at = message.find(token); at != std::string::npos; at = message.find(token, at + value.size())) {
        message.replace(at, token.size(), value);
      }
    }
    const auto type = fs::symlink_status(dir / "secret.bin").type();

    AgentProcess agent(AgentOptions().env("APPDATA", appData.path().string()).noWait());
    const auto result = agent.wait(std::chrono::seconds(10));
    EXPECT_FALSE(result.TimedOut);
    EXPECT_EQ(result.ExitCode, 1);
    EXPECT_NE(result.Stderr.find("secret: " + message + "\n"), std::string::npos) << result.Stderr;
    EXPECT_EQ(result.Stderr.find("listening on"), std::string::npos) << "no banner before the refusal";
    EXPECT_EQ(fs::symlink_status(dir / "secret.bin").type(), type) << "left as it was";
  }
}

// The configuration names the backend and holds the pairing secret, so one
// that another user could have written ends the agent with what to fix,
// rather than being used or quietly passed over for the legacy secret.
TEST(SecretFile, ServeRefusesAConfigurationOthersCouldHaveWritten) {
  TempDir appData;
  const fs::path file = appData / "tarnwick" / "agent.json";
  fs::create_directories(file.parent_path());
  writeFileForTest(file, R"({"backendUrl":"http://127.0.0.1:9","machineId":"m-1","agentToken":"t",)"
                         R"("pairingSecret":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="})");
  fs::permissions(file, static_cast<fs::perms>(0666));

  AgentProcess agent(AgentOptions().env("APPDATA", appData.path().string()).noWait());
  const auto result = agent.wait(std::chrono::seconds(10));
  EXPECT_FALSE(result.TimedOut);
  EXPECT_EQ(result.ExitCode, 1);
  EXPECT_NE(result.Stderr.find("config: file " + file.string() +
                               " can be written by other users; make it private with: chmod 600 " + file.string() +
                               "\n"),
            std::string::npos)
      << result.Stderr;
  EXPECT_EQ(result.Stderr.find("listening on"), std::string::npos) << "no banner before the refusal";
  EXPECT_FALSE(fs::exists(file.parent_path() / "secret.bin")) << "no legacy secret instead";
}

}  // namespace
}  // namespace tarnwick::testing
