#include "config/config.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <functional>
#include <future>

#include "common/environment.hpp"
#include "common/temp_dir.hpp"
#include "platform/private_files.hpp"

namespace tarnwick {

void PrintTo(const AgentConfig& c, std::ostream* os) {
  *os << "{" << c.BackendURL << "|" << c.MachineID << "|" << c.MachineName << "|" << c.AgentToken << "|"
      << c.PairingSecret << "|" << c.SessionToken << "}";
}

namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

const std::string kDefault(kDefaultBackendURL);

// A temporary APPDATA for the test, so every operation works inside it.
class ConfigTest : public ::testing::Test {
 protected:
  TempDir appData;
  ScopedEnv env{{{"APPDATA", appData.path().string()}, {"TARNWICK_BACKEND_URL", std::nullopt}}};
  fs::path file() const { return appData / "tarnwick" / "agent.json"; }
  void writeConfigFile(const std::string& content) {
    fs::create_directories(file().parent_path());
    testing::writeFileForTest(file(), content);
  }
};

#ifndef _WIN32  // the Windows location: platform/files_windows_test.cpp
TEST(ConfigLocation, FollowsAppDataThenXdgThenHome) {
  const struct {
    std::optional<std::string> appData, xdg, home;
    std::string want;
  } cases[] = {
      {"/data/roaming", "/xdg", "/home/u", "/data/roaming/tarnwick/agent.json"},
      {"/data/roaming/", std::nullopt, "/home/u", "/data/roaming/tarnwick/agent.json"},
      {"/data//x/../roaming", std::nullopt, std::nullopt, "/data/roaming/tarnwick/agent.json"},
      {"relative/dir", std::nullopt, "/home/u", "relative/dir/tarnwick/agent.json"},
      {"", "/xdg/config", "/home/u", "/xdg/config/tarnwick/agent.json"},
      {std::nullopt, "/xdg/config/", "/home/u", "/xdg/config/tarnwick/agent.json"},
      {std::nullopt, "relative/xdg", "/home/u", "/home/u/.config/tarnwick/agent.json"},
      {std::nullopt, "", "/home/u/", "/home/u/.config/tarnwick/agent.json"},
      {std::nullopt, std::nullopt, std::nullopt, ".config/tarnwick/agent.json"},
      {"", "", "", ".config/tarnwick/agent.json"},
  };
  for (const auto& c : cases) {
    ScopedEnv env({{"APPDATA", c.appData}, {"XDG_CONFIG_HOME", c.xdg}, {"HOME", c.home}});
    EXPECT_EQ(configFilePath().string(), c.want);
    EXPECT_EQ(configFolder().string(), fs::path(c.want).parent_path().string());
  }
}
#endif

TEST_F(ConfigTest, LoadsFieldsWithDefaultsCaseInsensitiveKeysAndNulls) {
  const struct {
    std::string file;
    AgentConfig want;
  } cases[] = {
      {R"({"backendUrl":"https://b.example","machineId":"m-1","machineName":"Desk","agentToken":"at",)"
       R"("pairingSecret":"c2VjcmV0","sessionToken":"st"})",
       {"https://b.example", "m-1", "Desk", "at", "c2VjcmV0", "st"}},
      {R"({"machineId":"m"})", {kDefault, "m", "", "", "", ""}},
      {R"({"backendUrl":""})", {kDefault, "", "", "", "", ""}},
      {R"({"backendUrl":"  https://b.example///  "})", {"https://b.example", "", "", "", "", ""}},
      {R"({"backendUrl":"///"})", {"", "", "", "", "", ""}},
      {"null", {kDefault, "", "", "", "", ""}},
      {" \n{}\n ", {kDefault, "", "", "", "", ""}},
      {R"({"BACKENDURL":"https://x","MachineID":"m","MACHINENAME":"n","agenttoken":"a","PairingSecret":"p",)"
       R"("SESSIONTOKEN":"s"})",
       {"https://x", "m", "n", "a", "p", "s"}},
      {"{\"agentTo\u212Aen\":\"kelvin\"}", {kDefault, "", "", "kelvin", "", ""}},
      {R"({"machineId":null,"machineName":null,"backendUrl":null})", {kDefault, "", "", "", "", ""}},
      {R"({"extra":{"deep":[1,2,{"x":null}]},"machine_id":"no","machineId":"yes","n":5})",
       {kDefault, "yes", "", "", "", ""}},
      {R"({"machineId":"first","MACHINEID":"second"})", {kDefault, "second", "", "", "", ""}},
      {R"({"machineName":"caf\u00e9 \"<&>\"\n"})", {kDefault, "", "caf\u00e9 \"<&>\"\n", "", "", ""}},
      {"{\"machineName\":\"a\xff\"}", {kDefault, "", "a\ufffd", "", "", ""}},
      // Lone surrogate escapes read as U+FFFD instead of failing the load.
      {R"({"machineName":"PC \ud800","machineId":"\udfff-1","agentToken":"\ud83d\ude00"})",
       {kDefault, "\ufffd-1", "PC \ufffd", "\U0001F600", "", ""}},
  };
  for (const auto& c : cases) {
    writeConfigFile(c.file);
    auto loaded = loadConfig();
    ASSERT_TRUE(loaded) << c.file << ": " << loaded.error().message();
    EXPECT_EQ(*loaded, c.want) << c.file;
    EXPECT_EQ(testing::readFileForTest(file()), c.file) << "loading never writes";
  }
}

TEST_F(ConfigTest, DamagedFilesFailToLoad) {
  const std::string cases[] = {
      "",
      "   \n",
      "not json",
      "{\"machineId\":\"m\"",
      "{} {}",
      "\xEF\xBB\xBF{}",
      "[]",
      "\"text\"",
      "42",
      "true",
      R"({"machineId":5})",
      R"({"backendUrl":true,"machineId":"m"})",
      R"({"machineName":{}})",
      R"({"sessionToken":["a"]})",
      R"({"MACHINEID":1.5})",
      R"({"requireSealed":"yes"})",
      R"({"requireSealed":1})",
      "{'machineId':'m'}",
      "{\"machineId\":\"m\",}",
  };
  for (const auto& content : cases) {
    writeConfigFile(content);
    auto loaded = loadConfig();
    ASSERT_FALSE(loaded) << content;
    EXPECT_NE(loaded.error().message().find(file().string()), std::string::npos);
    EXPECT_EQ(testing::readFileForTest(file()), content) << "loading never writes";
  }
}

TEST_F(ConfigTest, MissingFileFailsWithTheSystemError) {
  auto missing = loadConfig();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(std::errc::no_such_file_or_directory)) << missing.error().message();
}

#ifndef _WIN32
// Loads on a thread of its own: a load that waits on a FIFO is reported and
// released by opening the FIFO's other end.
Result<AgentConfig> loadWithoutWaiting(const fs::path& file) {
  auto load = std::async(std::launch::async, loadConfig);
  if (load.wait_for(std::chrono::seconds(5)) == std::future_status::timeout) {
    ADD_FAILURE() << "loading waited on " << file;
    const int fd = ::open(file.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }
  return load.get();
}

// The file names the backend and holds the pairing secret, so one that
// another local user could have written or replaced is refused, like the
// legacy secret file, with a message naming the path and the fix; what is
// not a regular file fails at once.
TEST_F(ConfigTest, RefusesAFileOthersCouldHaveWrittenOrThatIsNoFile) {
  const std::string valid = R"({"backendUrl":"https://b.example","pairingSecret":"c2VjcmV0"})";
  const fs::path dir = file().parent_path();
  const std::string me = std::to_string(::geteuid());
  struct Case {
    const char* name;
    std::function<void()> prepare;  // dir exists (0700) and is empty
    std::string message;            // {dir} and {file} stand for the paths
    bool notPrivate;                // refused as something others could have changed
    bool needsRoot = false;
  };
  const Case cases[] = {
      {"folder writable by others",
       [&] {
         writeConfigFile(valid);
         fs::permissions(dir, fs::perms::all);
       },
       "folder {dir} can be written by other users; make it private with: chmod 700 {dir}", true},
      {"file writable by its group",
       [&] {
         writeConfigFile(valid);
         fs::permissions(file(), static_cast<fs::perms>(0620));
       },
       "file {file} can be written by other users; make it private with: chmod 600 {file}", true},
      {"file writable by anyone",
       [&] {
         writeConfigFile(valid);
         fs::permissions(file(), static_cast<fs::perms>(0602));
       },
       "file {file} can be written by other users; make it private with: chmod 600 {file}", true},
      {"file of another user",
       [&] {
         writeConfigFile(valid);
         fs::permissions(file(), static_cast<fs::perms>(0600));
         ASSERT_EQ(::chown(file().c_str(), 65534, 65534), 0);
       },
       "file {file} belongs to another user (uid 65534); remove it, or make it yours with: chown " + me +
           " {file} && chmod 600 {file}",
       true, true},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0); }, "read {file}: not a regular file; remove it",
       false},
      {"a folder", [&] { fs::create_directory(file()); }, "read {file}: not a regular file; remove it", false},
      {"over 1 MiB", [&] { writeConfigFile(valid + std::string(1 << 20, ' ')); },
       "read {file}: larger than 1048576 bytes", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && ::geteuid() != 0) continue;  // only root can give a file away
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all);
    c.prepare();
    std::string want = c.message;
    for (const auto& [token, value] : {std::pair{std::string("{dir}"), dir.string()},
                                       std::pair{std::string("{file}"), file().string()}}) {
      for (auto at = want.find(token); at != std::string::npos; at = want.find(token, at + value.size())) {
        want.replace(at, token.size(), value);
      }
    }
    auto loaded = loadWithoutWaiting(file());
    EXPECT_FALSE(loaded) << "loaded";
    if (loaded) continue;
    EXPECT_EQ(loaded.error().message(), want);
    EXPECT_EQ(loaded.error().code() == platform::PrivateFileErrc::NotPrivate, c.notPrivate);
  }

  // With no file there is nothing to trust: the folder is left to the
  // legacy secret file's own check, and the load fails as for any missing file.
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::all);
  auto missing = loadConfig();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(std::errc::no_such_file_or_directory)) << missing.error().message();
}
#endif

TEST_F(ConfigTest, SaveWritesTheExactLayout) {
  const struct {
    AgentConfig config;
    std::string want;
  } cases[] = {
      {{"https://b.example", "m-1", "Desk", "at", "c2VjcmV0", "st"},
       "{\n"
       "  \"backendUrl\": \"https://b.example\",\n"
       "  \"machineId\": \"m-1\",\n"
       "  \"machineName\": \"Desk\",\n"
       "  \"agentToken\": \"at\",\n"
       "  \"pairingSecret\": \"c2VjcmV0\",\n"
       "  \"sessionToken\": \"st\"\n"
       "}"},
      // The one boolean, written only when true, read back as true.
      {{"https://b.example", "m-2", "", "at", "c2VjcmV0", "", true},
       "{\n"
       "  \"backendUrl\": \"https://b.example\",\n"
       "  \"machineId\": \"m-2\",\n"
       "  \"agentToken\": \"at\",\n"
       "  \"pairingSecret\": \"c2VjcmV0\",\n"
       "  \"requireSealed\": true\n"
       "}"},
      {{"https://b.example", "", "", "", "", ""},
       "{\n"
       "  \"backendUrl\": \"https://b.example\",\n"
       "  \"machineId\": \"\",\n"
       "  \"agentToken\": \"\",\n"
       "  \"pairingSecret\": \"\"\n"
       "}"},
      {{"", "id", "<b> & \"q\" \\ \u00e9\t", "", "", "x"},
       "{\n"
       "  \"backendUrl\": \"\",\n"
       "  \"machineId\": \"id\",\n"
       "  \"machineName\": \"\\u003cb\\u003e \\u0026 \\\"q\\\" \\\\ \u00e9\\t\",\n"
       "  \"agentToken\": \"\",\n"
       "  \"pairingSecret\": \"\",\n"
       "  \"sessionToken\": \"x\"\n"
       "}"},
  };
  for (const auto& c : cases) {
    auto saved = saveConfig(c.config);
    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_EQ(testing::readFileForTest(file()), c.want);
#ifndef _WIN32  // Windows has access lists instead (platform/files_windows_test.cpp)
    EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(file().parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
#endif
    EXPECT_EQ(testing::listFolder(file().parent_path()), std::vector<std::string>{"agent.json"});

    auto loaded = loadConfig();
    ASSERT_TRUE(loaded);
    AgentConfig expected = c.config;
    if (expected.BackendURL.empty()) expected.BackendURL = kDefault;
    EXPECT_EQ(*loaded, expected);
  }
}

TEST_F(ConfigTest, SaveIntoAFolderThatCannotBeCreatedChangesNothing) {
  testing::writeFileForTest(appData / "blocker", "keep");
  ScopedEnv blocked({{"APPDATA", (appData / "blocker").string()}});
  auto saved = saveConfig({"https://b.example", "m", "", "", "", ""});
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().is(std::errc::not_a_directory)) << saved.error().message();
  EXPECT_EQ(testing::readFileForTest(appData / "blocker"), "keep");
  EXPECT_EQ(testing::listFolder(appData.path()), std::vector<std::string>{"blocker"});
}

TEST_F(ConfigTest, ClearRemovesTheFileAndToleratesItsAbsence) {
  ASSERT_TRUE(clearConfig()) << "no folder at all";
  fs::create_directories(file().parent_path());
  ASSERT_TRUE(clearConfig()) << "no file";
  ASSERT_TRUE(saveConfig({"https://b.example", "m", "", "", "", ""}));
  ASSERT_TRUE(clearConfig());
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_TRUE(fs::is_directory(file().parent_path()));

  fs::create_directories(file() / "inside");  // not removable as a file
  auto cleared = clearConfig();
  EXPECT_FALSE(cleared);
  EXPECT_TRUE(fs::exists(file() / "inside"));
}

TEST(BackendURL, NormalizeTrimsSpacesThenEveryTrailingSlash) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"/", ""},
      {"///", ""},
      {"   ", ""},
      {"https://b.example", "https://b.example"},
      {"https://b.example/", "https://b.example"},
      {"  https://b.example///  ", "https://b.example"},
      {"\t\n\v\f\r https://b.example/api// \r\n", "https://b.example/api"},
      {"\u00a0\u3000https://b.example/\u2003", "https://b.example"},
      {"https://b.example/ /", "https://b.example/ "},
      {"https://b.example//path", "https://b.example//path"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeBackendURL(c.in), c.want) << "[" << c.in << "]";
}

TEST(BackendURL, EffectivePrefersANonEmptyEnvironmentValue) {
  const struct {
    std::optional<std::string> env;
    std::string want;
  } cases[] = {
      {std::nullopt, kDefault},
      {"", kDefault},
      {"   ", ""},
      {" http://127.0.0.1:8080// ", "http://127.0.0.1:8080"},
      {"https://other.example/base/", "https://other.example/base"},
  };
  for (const auto& c : cases) {
    ScopedEnv env({{"TARNWICK_BACKEND_URL", c.env}});
    EXPECT_EQ(effectiveBackendURL(), c.want) << c.env.value_or("<unset>");
  }
  EXPECT_TRUE(kDefault.starts_with("https://"));
  EXPECT_FALSE(kDefault.ends_with("/"));
}

}  // namespace
}  // namespace tarnwick
