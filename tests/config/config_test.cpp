#include "config/config.hpp"

#include <gtest/gtest.h>

#include "common/environment.hpp"
#include "common/temp_dir.hpp"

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

TEST_F(ConfigTest, MissingOrUnreadableFileFailsWithTheSystemError) {
  auto missing = loadConfig();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(std::errc::no_such_file_or_directory)) << missing.error().message();

  fs::create_directories(file());  // a folder where the file should be
  auto unreadable = loadConfig();
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().code()) << unreadable.error().message();
}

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
