// The real executable: command words, usage, flag errors and help, status
// and --show-config, with exact output bytes and exit statuses.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/process.hpp"
#include "common/temp_dir.hpp"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

const std::string kUsage =
    "tarnwick \u2014 control your terminal from your phone or another desktop.\n"
    "\n"
    "Usage:\n"
    "  tarnwick <command> [options]\n"
    "\n"
    "Commands (recommended):\n"
    "  login                       Pair this machine with your phone account.\n"
    "                              Backend issues a code; type it on your phone.\n"
    "        [--backend URL]       Pair with your own hub (or TARNWICK_BACKEND_URL).\n"
    "  serve [--port N] [--shell]  Run the agent. Reads the token saved by login.\n"
    "        [--web]               Also serve a terminal page for browsers at /.\n"
    "        [--relay-only]        Logged in: open no port, reach clients via the hub.\n"
    "  attach [name] [--id <uuid>] Connect to another paired machine from this one.\n"
    "                              With no args, prints a numbered picker.\n"
    "        [--no-reconnect]      End when the link drops instead of resuming.\n"
    "  logout                      Forget the saved token.\n"
    "  status                      Show current login state.\n"
    "\n"
    "Legacy (peer-to-peer, no backend):\n"
    "  --serve [--insecure]        Run with a self-generated secret.\n"
    "  --show-pairing              Print the tarnwick:// pairing URL and exit.\n"
    "  --reset-pairing             Delete the legacy peer-to-peer secret.\n"
    "\n";

std::string serveListing(const std::string& name) {
  return "Usage of " + name +
         ":\n"
         "  -insecure\n"
         "    \tdisable HMAC auth (dev only)\n"
         "  -port int\n"
         "    \tlisten port (default 8910)\n"
         "  -relay-only\n"
         "    \tlogged in: open no port; clients reach this machine through the backend\n"
         "  -require-sealed\n"
         "    \trefuse clients that do not seal their sessions end to end\n"
         "  -shell string\n"
         "    \tdefault shell to spawn\n"
         "  -web\n"
         "    \talso serve the browser terminal page at / (needs auth)\n";
}
const std::string kAttachListing =
    "Usage of attach:\n"
    "  -id string\n"
    "    \ttarget machine UUID (overrides positional name)\n"
    "  -no-reconnect\n"
    "    \tend when the link drops instead of dialling again and resuming\n";
const std::string kShowPairingListing =
    "Usage of --show-pairing:\n"
    "  -port int\n"
    "    \tlisten port (default 8910)\n"
    "  -qr\n"
    "    \talso draw the URL as a QR code on a terminal (default true)\n"
    "  -web\n"
    "    \talso print the browser terminal page's URL\n";

const std::string kNotLoggedIn = "not logged in (run 'tarnwick login')\n";

// Every run gets an APPDATA of its own and no backend override.
class CommandsTest : public ::testing::Test {
 protected:
  TempDir appData;
  fs::path configFile() const { return appData / "tarnwick" / "agent.json"; }
  ProcessResult run(const Args& args) {
    ProcessOptions options;
    options.Env = {{"APPDATA", appData.path().string()}, {"TARNWICK_BACKEND_URL", std::nullopt}};
    options.Timeout = std::chrono::seconds(60);
    return runTarnwick(args, options);
  }
  void writeConfig(const std::string& content) {
    fs::create_directories(configFile().parent_path());
    writeFileForTest(configFile(), content);
  }
};

TEST_F(CommandsTest, MissingOrUnknownCommandPrintsUsageWithStatus2) {
  for (const Args& args : {Args{}, Args{"-help"}, Args{"Serve"}, Args{"STATUS"}, Args{"statu"}, Args{""},
                           Args{"--status"}, Args{"-serve"}, Args{"h"}, Args{" status"}, Args{"--port", "1"}}) {
    ProcessResult r = run(args);
    std::string label = args.empty() ? "<none>" : "[" + args.front() + "]";
    EXPECT_EQ(r.ExitCode, 2) << label;
    EXPECT_EQ(r.Stderr, kUsage) << label;
    EXPECT_EQ(r.Stdout, "") << label;
  }
}

TEST_F(CommandsTest, HelpWordsPrintUsageWithStatus0) {
  for (const Args& args : {Args{"-h"}, Args{"help"}, Args{"--help"}, Args{"help", "serve", "--bogus"}}) {
    ProcessResult r = run(args);
    EXPECT_EQ(r.ExitCode, 0) << args.front();
    EXPECT_EQ(r.Stderr, kUsage) << args.front();
    EXPECT_EQ(r.Stdout, "") << args.front();
  }
}

TEST_F(CommandsTest, FlagErrorsPrintTheMessageAndListingWithStatus2) {
  const struct {
    Args args;
    std::string stderrText;
  } cases[] = {
      {{"serve", "--port=abc"}, "invalid value \"abc\" for flag -port: parse error\n" + serveListing("serve")},
      {{"serve", "--port"}, "flag needs an argument: -port\n" + serveListing("serve")},
      {{"serve", "-port", "1", "--nope"}, "flag provided but not defined: -nope\n" + serveListing("serve")},
      {{"serve", "--insecure=maybe"},
       "invalid boolean value \"maybe\" for -insecure: parse error\n" + serveListing("serve")},
      {{"--serve", "--id", "x"}, "flag provided but not defined: -id\n" + serveListing("--serve")},
      {{"--serve", "-port", "99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -port: value out of range\n" + serveListing("--serve")},
      {{"attach", "--id"}, "flag needs an argument: -id\n" + kAttachListing},
      {{"attach", "--port", "1"}, "flag provided but not defined: -port\n" + kAttachListing},
      {{"--show-pairing", "--insecure"}, "flag provided but not defined: -insecure\n" + kShowPairingListing},
      {{"--show-pairing", "--port=7k"}, "invalid value \"7k\" for flag -port: parse error\n" + kShowPairingListing},
      {{"--show-pairing", "--qr=no"}, "invalid boolean value \"no\" for -qr: parse error\n" + kShowPairingListing},
  };
  for (const auto& c : cases) {
    ProcessResult r = run(c.args);
    EXPECT_EQ(r.ExitCode, 2) << c.args[0] << " " << c.args[1];
    EXPECT_EQ(r.Stderr, c.stderrText);
    EXPECT_EQ(r.Stdout, "");
  }
}

TEST_F(CommandsTest, HelpAmongFlagsPrintsTheListingWithStatus0) {
  const struct {
    Args args;
    std::string listing;
  } cases[] = {
      {{"serve", "-h"}, serveListing("serve")},
      {{"serve", "--port", "1", "--help"}, serveListing("serve")},
      {{"--serve", "-help"}, serveListing("--serve")},
      {{"attach", "--help"}, kAttachListing},
      {{"--show-pairing", "-h"}, kShowPairingListing},
  };
  for (const auto& c : cases) {
    ProcessResult r = run(c.args);
    EXPECT_EQ(r.ExitCode, 0) << c.args[0];
    EXPECT_EQ(r.Stderr, c.listing);
    EXPECT_EQ(r.Stdout, "");
  }
}

TEST_F(CommandsTest, StatusWithoutAUsableConfigurationIsNotLoggedIn) {
  const std::optional<std::string> files[] = {
      std::nullopt,  // no file at all
      "",
      "not json {",
      "[1,2]",
      "\"text\"",
      R"({"machineId": 12})",
      R"({"backendUrl": "https://b.example", "machineName": false})",
  };
  for (const auto& content : files) {
    if (content) writeConfig(*content);
    ProcessResult r = run({"status"});
    EXPECT_EQ(r.ExitCode, 0) << content.value_or("<none>");
    EXPECT_EQ(r.Stdout, kNotLoggedIn);
    EXPECT_EQ(r.Stderr, "");
    if (content) {
      EXPECT_EQ(readFileForTest(configFile()), *content) << "status never writes";
    } else {
      EXPECT_FALSE(fs::exists(appData / "tarnwick")) << "status creates nothing";
    }
  }
  // A file that others could have written is not trusted, and not reported
  // as a login either; nor is what cannot be read as a file.
  writeConfig(R"({"machineId":"m-1","machineName":"planted"})");
  fs::permissions(configFile(), static_cast<fs::perms>(0666));
  ProcessResult planted = run({"status"});
  EXPECT_EQ(planted.ExitCode, 0);
  EXPECT_EQ(planted.Stdout, kNotLoggedIn);
  fs::remove(configFile());
  fs::create_directories(configFile());  // cannot be read as a file
  ProcessResult r = run({"status"});
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Stdout, kNotLoggedIn);
}

TEST_F(CommandsTest, StatusReportsTheLoadedConfiguration) {
  const std::string path = configFile().string();
  const struct {
    std::string file;
    std::string want;
  } cases[] = {
      {R"({"backendUrl":"https://b.example","machineId":"m-1","machineName":"Office PC","agentToken":"t",)"
       R"("pairingSecret":"s"})",
       "logged in as: \"Office PC\"\n"
       "machine id:   m-1\n"
       "backend:      https://b.example\n"
       "config file:  " + path + "\n"},
      // a file that loads counts as logged in, tokens or not
      {"{}",
       "logged in as: \"\"\n"
       "machine id:   \n"
       "backend:      https://api.tarnwick.dev\n"
       "config file:  " + path + "\n"},
      {"null",
       "logged in as: \"\"\n"
       "machine id:   \n"
       "backend:      https://api.tarnwick.dev\n"
       "config file:  " + path + "\n"},
      {R"({"BackendURL":"  http://10.0.0.2:8080/// ","MACHINEID":"id \"x\"","machinename":"tab\there \"q\" \\ caf\u00e9"})",
       "logged in as: \"tab\\there \\\"q\\\" \\\\ caf\u00e9\"\n"
       "machine id:   id \"x\"\n"
       "backend:      http://10.0.0.2:8080\n"
       "config file:  " + path + "\n"},
      // a lone surrogate escape reads as U+FFFD instead of losing the login
      {R"({"machineId":"m-2","machineName":"Office \ud800PC"})",
       "logged in as: \"Office \ufffdPC\"\n"
       "machine id:   m-2\n"
       "backend:      https://api.tarnwick.dev\n"
       "config file:  " + path + "\n"},
  };
  for (const auto& c : cases) {
    writeConfig(c.file);
    for (const Args& args : {Args{"status"}, Args{"status", "extra", "--port", "x"}}) {
      ProcessResult r = run(args);
      EXPECT_EQ(r.ExitCode, 0);
      EXPECT_EQ(r.Stdout, c.want) << c.file;
      EXPECT_EQ(r.Stderr, "");
    }
  }
}

TEST_F(CommandsTest, ShowConfigPrintsThePathWithoutTouchingIt) {
  for (const Args& args : {Args{"--show-config"}, Args{"--show-config", "--bogus", "x"}}) {
    ProcessResult r = run(args);
    EXPECT_EQ(r.ExitCode, 0);
    EXPECT_EQ(r.Stdout, configFile().string() + "\n");
    EXPECT_EQ(r.Stderr, "");
  }
  EXPECT_TRUE(fs::is_empty(appData.path()));
}

}  // namespace
}  // namespace tarnwick::testing
