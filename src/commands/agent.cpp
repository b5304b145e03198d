#include "commands/agent.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "attach/attach.hpp"
#include "backend/login.hpp"
#include "cli/flags.hpp"
#include "commands/serve.hpp"
#include "config/config.hpp"
#include "pairing/pairing.hpp"
#include "platform/files.hpp"
#include "support/format.hpp"
#include "support/output.hpp"
#include "support/process_exit.hpp"

namespace tarnwick {
namespace {

using Args = std::vector<std::string>;

constexpr std::int64_t kDefaultPort = 8910;

constexpr std::string_view kUsage =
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

void usage() { writeText(stderr, kUsage); }

void runStatus() {
  auto config = loadConfig();
  if (!config) {
    writeText(stdout, "not logged in (run 'tarnwick login')\n");
    return;
  }
  writeText(stdout, "logged in as: " + quote(config->MachineName) + "\n");
  writeText(stdout, "machine id:   " + config->MachineID + "\n");
  writeText(stdout, "backend:      " + config->BackendURL + "\n");
  writeText(stdout, "config file:  " + platform::pathToUTF8(configFilePath()) + "\n");
}

// "serve" and its legacy alias "--serve": the same flags, the same entry.
void serveCommand(const std::string& word, const Args& args) {
  cli::FlagSet flags(word);
  const std::int64_t& port = flags.int64Flag("port", kDefaultPort, "listen port");
  const bool& insecure = flags.boolFlag("insecure", false, "disable HMAC auth (dev only)");
  const std::string& shell = flags.stringFlag("shell", "", "default shell to spawn");
  const bool& web = flags.boolFlag("web", false, "also serve the browser terminal page at / (needs auth)");
  const bool& requireSealed =
      flags.boolFlag("require-sealed", false, "refuse clients that do not seal their sessions end to end");
  const bool& relayOnly =
      flags.boolFlag("relay-only", false, "logged in: open no port; clients reach this machine through the backend");
  flags.parseOrExit(args);
  if (web && insecure) {
    // The page on a LAN address without authentication would be an open
    // shell for anyone who can reach the port.
    writeText(stderr, word + ": -web cannot be used with -insecure: the page would give a shell to anyone "
                             "who reaches it without authentication\n");
    exitProcess(2);
  }
  runServe(port, insecure, shell, web, requireSealed, relayOnly);
}

void loginCommand(const Args& args) {
  cli::FlagSet flags("login");
  const std::string& backend =
      flags.stringFlag("backend", "", "the hub or backend to pair with (default: $TARNWICK_BACKEND_URL, else " +
                                          std::string(kDefaultBackendURL) + ")");
  flags.parseOrExit(args);
  runLogin(backend);
}

void attachCommand(const Args& args) {
  cli::FlagSet flags("attach");
  const std::string& id = flags.stringFlag("id", "", "target machine UUID (overrides positional name)");
  const bool& noReconnect =
      flags.boolFlag("no-reconnect", false, "end when the link drops instead of dialling again and resuming");
  flags.parseOrExit(args);
  // --id wins; else the first word left after the flags; else empty, which
  // offers the numbered picker. Further words are ignored.
  std::string target = id;
  if (target.empty() && !flags.args().empty()) target = flags.args().front();
  runAttach(target, AttachOptions{.Reconnect = !noReconnect});
}

void showPairingCommand(const Args& args) {
  cli::FlagSet flags("--show-pairing");
  const std::int64_t& port = flags.int64Flag("port", kDefaultPort, "listen port");
  const bool& qr = flags.boolFlag("qr", true, "also draw the URL as a QR code on a terminal");
  const bool& web = flags.boolFlag("web", false, "also print the browser terminal page's URL");
  flags.parseOrExit(args);
  runShowPairing(port, qr, web);
}

struct Command {
  std::string_view Word;
  void (*Run)(const Args& args);  // receives every argument after the word
};

// Commands without flags ignore their arguments.
const Command kCommands[] = {
    {"login", loginCommand},
    {"serve", [](const Args& args) { serveCommand("serve", args); }},
    {"attach", attachCommand},
    {"logout", [](const Args&) { runLogout(); }},
    {"status", [](const Args&) { runStatus(); }},
    {"--serve", [](const Args& args) { serveCommand("--serve", args); }},
    {"--show-pairing", showPairingCommand},
    {"--reset-pairing", [](const Args&) { runResetPairing(); }},
    {"--show-config", [](const Args&) { printConfigPath(); }},
    {"-h", [](const Args&) { usage(); }},
    {"help", [](const Args&) { usage(); }},
    {"--help", [](const Args&) { usage(); }},
};

}  // namespace

int dispatchAgent(const std::vector<std::string>& argv) {
  if (argv.size() < 2) {
    usage();
    return 2;
  }
  std::string_view word = argv[1];
  for (const Command& command : kCommands) {
    if (command.Word != word) continue;
    command.Run(Args(argv.begin() + 2, argv.end()));
    return 0;
  }
  usage();
  return 2;
}

}  // namespace tarnwick
