#include "commands/hub.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/flags.hpp"
#include "hub/accounts.hpp"
#include "hub/http/hub.hpp"
#include "hub/limits.hpp"
#include "hub/push/bell_delivery.hpp"
#include "hub/secrets.hpp"
#include "hub/service_manager.hpp"
#include "hub/http/server.hpp"
#include "hub/store/sqlite_backup.hpp"
#include "hub/store/store.hpp"
#include "platform/console.hpp"
#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "platform/limits.hpp"
#include "platform/private_files.hpp"
#include "support/format.hpp"
#include "support/logger.hpp"
#include "support/output.hpp"
#include "support/process_exit.hpp"
#include "support/runtime.hpp"
#include "version.hpp"

namespace tarnwick {
namespace {

using Args = std::vector<std::string>;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kUsage =
    "tarnwick-hub \u2014 the self-hosted backend: accounts, device login, relay and bell pushes.\n"
    "\n"
    "Usage:\n"
    "  tarnwick-hub serve [--listen ADDR:PORT] [--public-url URL]\n"
    "                     [--tls-cert FILE --tls-key FILE] [--behind-proxy]\n"
    "                     [--push-contact mailto:ADDRESS|https://URL] [--controller-days DAYS]\n"
    "                     [--node-address URL --cluster-key FILE [--node-lease SECONDS]]\n"
    "  tarnwick-hub user add NAME        Create an account (password from standard input or a prompt).\n"
    "  tarnwick-hub user list            List the accounts.\n"
    "  tarnwick-hub user disable NAME    Shut an account out at once, keeping its data.\n"
    "  tarnwick-hub user enable NAME     Let a disabled account in again.\n"
    "  tarnwick-hub user remove NAME     Remove an account with its machines.\n"
    "  tarnwick-hub user password NAME   Set a new password (ends the account's browser sessions and\n"
    "                                    its machines' controller tokens).\n"
    "  tarnwick-hub invite [--expires 7d] [--public-url URL]\n"
    "                                    Print a one-time link where someone makes an account of\n"
    "                                    their own (a user name and password of their choice).\n"
    "  tarnwick-hub backup FILE          Copy the data folder's SQLite store into a new file, while\n"
    "                                    the hub serves (a PostgreSQL store: pg_dump, docs/hub.md).\n"
    "  tarnwick-hub store copy [--to postgres://...]\n"
    "                                    Copy the data folder's SQLite store into an empty\n"
    "                                    PostgreSQL database.\n"
    "\n"
    "Every command takes --data DIR (default: $TARNWICK_HUB_DATA, else\n"
    "$XDG_DATA_HOME/tarnwick-hub or ~/.local/share/tarnwick-hub). serve, user and\n"
    "invite take --database postgres://USER@HOST:PORT/DB (default:\n"
    "$TARNWICK_HUB_DATABASE) to keep the store in PostgreSQL rather than in the data\n"
    "folder's SQLite file.\n";

constexpr const char* kDataVariable = "TARNWICK_HUB_DATA";
constexpr const char* kDatabaseVariable = "TARNWICK_HUB_DATABASE";
using hub::kPasswordLimit;

[[noreturn]] void failWith(std::string_view message) {
  writeText(stderr, "tarnwick-hub: " + std::string(message) + "\n");
  exitProcess(1);
}

std::string& dataFlag(cli::FlagSet& flags) {
  return flags.stringFlag("data", "", "data folder (default $TARNWICK_HUB_DATA, else the user's data home)");
}

fs::path dataFolder(const std::string& flag) {
  if (!flag.empty()) return platform::pathFromUTF8(flag);
  if (auto env = platform::environmentVariable(kDataVariable); env && !env->empty()) return platform::pathFromUTF8(*env);
  if (auto xdg = platform::environmentVariable("XDG_DATA_HOME"); xdg && !xdg->empty()) {
    return platform::pathFromUTF8(*xdg) / "tarnwick-hub";
  }
  return platform::homeDirectory() / ".local" / "share" / "tarnwick-hub";
}

// The PostgreSQL URL: the flag, else the environment (which keeps a
// password out of the process list); empty for the SQLite store.
std::string& databaseFlag(cli::FlagSet& flags) {
  return flags.stringFlag("database", "",
                          "postgres://USER@HOST:PORT/DB: the store in PostgreSQL (default $TARNWICK_HUB_DATABASE, "
                          "else SQLite in the data folder)");
}

std::string databaseURL(const std::string& flag) {
  if (!flag.empty()) return flag;
  auto env = platform::environmentVariable(kDatabaseVariable);
  return env ? *env : std::string();
}

// Takes read, write and search from group and others (a folder or file
// that may not exist yet is left alone); refuses with the command to run
// when that cannot be done.
void makeOwnerOnly(const fs::path& path, bool folder, bool report = true) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  if (ec || !fs::exists(status)) return;
  const auto others = fs::perms::group_all | fs::perms::others_all;
  if ((status.permissions() & others) == fs::perms::none) return;
  fs::permissions(path, others, fs::perm_options::remove, ec);
  const std::string name = platform::pathToUTF8(path);
  if (ec) failWith(name + " can be read by other users; make it private with: chmod " + (folder ? "700 " : "600 ") + name);
  if (report) logger::print("[hub] " + name + " was readable by other users: now the owner's only");
}

// The SQLite file in the data folder, which holds the machines' pairing
// secrets and so must be the owner's alone (the folder, the file and its
// log).
fs::path sqlitePath(const std::string& dataFlag, bool create) {
  const fs::path dir = dataFolder(dataFlag);
  if (create) {
    if (auto made = platform::createPrivateDirectories(dir); !made) failWith(made.error().message());
  }
  if (auto checked = platform::checkPrivateFolder(dir); !checked) failWith(checked.error().message());
  makeOwnerOnly(dir, true);
  return dir / "hub.db";
}

// Files just made are not reported: they never held anything.
void makeStoreFilesOwnerOnly(const fs::path& database, bool report) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    makeOwnerOnly(fs::path(database.native() + suffix), false, report);
  }
}

std::shared_ptr<hub::Store> openPostgres(const std::string& url) {
  // The URL may hold a password: messages name it without.
  if (!hub::isPostgresURL(url)) failWith("--database takes a postgres:// or postgresql:// URL");
  auto store = hub::openPostgresStore(url);
  if (!store) failWith(store.error().message());
  return std::shared_ptr<hub::Store>(std::move(*store));
}

// The store: PostgreSQL when a database is named, else SQLite in the data
// folder.
std::shared_ptr<hub::Store> openStore(const std::string& dataFlag, const std::string& database) {
  const std::string url = databaseURL(database);
  if (!url.empty()) return openPostgres(url);
  const fs::path path = sqlitePath(dataFlag, true);
  makeStoreFilesOwnerOnly(path, true);
  auto store = hub::openSQLiteStore(platform::pathToUTF8(path));
  if (!store) failWith(store.error().message());
  // Made now, the file and its log take the process's umask.
  makeStoreFilesOwnerOnly(path, false);
  return std::shared_ptr<hub::Store>(std::move(*store));
}

// A password: one line of standard input when it is not a terminal, else
// typed at a prompt without echo (asked twice).
std::string readPassword() {
  auto readLine = [](bool echoOff) -> std::string {
    std::unique_ptr<platform::RawMode> raw;
    if (echoOff) {
      auto entered = platform::RawMode::enter();
      if (!entered) failWith("terminal: " + entered.error().message());
      raw = std::move(*entered);
    }
    std::string line;
    for (;;) {
      std::uint8_t byte = 0;
      auto n = platform::readStdin(std::span<std::uint8_t>(&byte, 1));
      if (!n) failWith("read password: " + n.error().message());
      if (*n == 0 || byte == '\n' || byte == '\r') break;
      if (echoOff && byte == 0x03) {  // Ctrl+C
        raw.reset();
        writeText(stderr, "\n");
        exitProcess(1);
      }
      if (echoOff && (byte == 0x7f || byte == 0x08)) {
        if (!line.empty()) line.pop_back();
        continue;
      }
      if (line.size() >= kPasswordLimit) failWith("password too long");
      line.push_back(static_cast<char>(byte));
    }
    if (echoOff) writeText(stderr, "\n");
    return line;
  };
  std::string password;
  if (!platform::isTerminal(stdin)) {
    password = readLine(false);
  } else {
    writeText(stderr, "Password: ");
    password = readLine(true);
    writeText(stderr, "Again: ");
    if (readLine(true) != password) failWith("the passwords differ");
  }
  if (auto problem = hub::passwordProblem(password)) failWith(*problem);
  return password;
}

std::string hashOrFail(const std::string& password) {
  auto hashed = hub::hashPassword(password);
  if (!hashed) failWith(hashed.error().message());
  return *hashed;
}

void userCommand(const Args& args) {
  const std::string action = args.empty() ? "" : args.front();
  const Args rest = args.empty() ? Args() : Args(args.begin() + 1, args.end());
  cli::FlagSet flags("user " + action);
  const std::string& data = dataFlag(flags);
  const std::string& database = databaseFlag(flags);
  flags.parseOrExit(rest);
  const bool wantsName = action == "add" || action == "remove" || action == "password" || action == "disable" ||
                         action == "enable";
  if (action != "list" && !wantsName) {
    writeText(stderr, kUsage);
    exitProcess(2);
  }
  if (wantsName && flags.args().size() != 1) failWith("user " + action + ": give one user name");
  const std::string name = wantsName ? flags.args().front() : "";
  if (wantsName) {
    if (auto problem = hub::userNameProblem(name)) failWith(*problem);
  }
  auto store = openStore(data, database);

  if (action == "list") {
    auto users = store->listUsers();
    if (!users) failWith(users.error().message());
    for (const auto& user : *users) writeText(stdout, user.Name + (user.DisabledAt != 0 ? " (disabled)\n" : "\n"));
  } else if (action == "add") {
    if (auto existing = store->findUser(name); existing && *existing) failWith("user " + quote(name) + " exists");
    auto added = store->addUser(name, hashOrFail(readPassword()));
    if (!added) failWith(added.error().message());
    writeText(stdout, "added user " + quote(name) + "\n");
  } else if (action == "disable" || action == "enable") {
    const bool disable = action == "disable";
    auto set = store->setDisabled(name, disable ? std::max<std::int64_t>(std::time(nullptr), 1) : 0);
    if (!set) failWith(set.error().message());
    if (!*set) failWith("no user " + quote(name));
    writeText(stdout, "user " + quote(name) + (disable ? " disabled\n" : " enabled\n"));
  } else if (action == "remove") {
    auto removed = store->removeUser(name);
    if (!removed) failWith(removed.error().message());
    if (!*removed) failWith("no user " + quote(name));
    writeText(stdout, "removed user " + quote(name) + " and its machines\n");
  } else {
    if (auto existing = store->findUser(name); !existing || !*existing) failWith("no user " + quote(name));
    auto set = store->setPassword(name, hashOrFail(readPassword()));
    if (!set) failWith(set.error().message());
    writeText(stdout, "password of " + quote(name) + " changed\n");
  }
}

std::string originOf(const std::string& url) {
  auto scheme = url.find("://");
  if (scheme == std::string::npos) return {};
  auto path = url.find('/', scheme + 3);
  return url.substr(0, path);
}

// "90m", "12h", "7d": seconds, or nothing for another text.
std::optional<std::int64_t> durationSeconds(std::string_view text) {
  if (text.size() < 2) return std::nullopt;
  std::int64_t n = 0;
  for (char c : text.substr(0, text.size() - 1)) {
    if (c < '0' || c > '9' || n > 1'000'000) return std::nullopt;
    n = n * 10 + (c - '0');
  }
  switch (text.back()) {
    case 'm': return n * 60;
    case 'h': return n * 3600;
    case 'd': return n * 86400;
    default: return std::nullopt;
  }
}

// An invitation: a one-time link to the hub's page where someone makes an
// account of their own. Only its hash is stored; the link is printed once.
void inviteCommand(const Args& args) {
  cli::FlagSet flags("invite");
  const std::string& data = dataFlag(flags);
  const std::string& database = databaseFlag(flags);
  const std::string& expires = flags.stringFlag("expires", "7d", "how long the link stays good (90m, 12h, 7d; at most 90d)");
  const std::string& publicURL = flags.stringFlag(
      "public-url", "", "the hub's address as users reach it (default $TARNWICK_HUB_PUBLIC_URL, else http://127.0.0.1:8443)");
  flags.parseOrExit(args);
  if (!flags.args().empty()) failWith("invite: unexpected " + quote(flags.args().front()));
  const auto lifetime = durationSeconds(expires);
  if (!lifetime || *lifetime <= 0 || *lifetime > 90 * 86400) failWith("--expires takes 1m to 90d, as 90m, 12h or 7d");
  std::string base = publicURL;
  if (base.empty()) base = platform::environmentVariable("TARNWICK_HUB_PUBLIC_URL").value_or("");
  if (base.empty()) base = "http://127.0.0.1:8443";
  if (originOf(base).empty()) failWith("--public-url must be an http:// or https:// URL");
  auto store = openStore(data, database);
  const std::string token = hub::newToken();
  const std::int64_t expiresAt = static_cast<std::int64_t>(std::time(nullptr)) + *lifetime;
  if (auto added = store->addInvitation({hub::tokenHash(token), expiresAt, 0}); !added) failWith(added.error().message());
  while (base.ends_with('/')) base.pop_back();
  // The token goes after '#': browsers send it to nobody, so it stays out
  // of proxies' logs and Referer headers.
  writeText(stdout, base + "/invite#" + token + "\n");
  char when[64] = {};
  const std::time_t at = static_cast<std::time_t>(expiresAt);
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M UTC", std::gmtime(&at));
  writeText(stderr, "Good for one account, until " + std::string(when) + ".\n");
}

// A node of a cluster: its address as the other nodes reach it, the key
// they share (from an owner-only file), and its lease.
hub::ClusterSettings clusterSettings(const std::string& address, const std::string& keyFile, std::int64_t lease,
                                     const std::string& databaseURL) {
  if (address.empty() || keyFile.empty()) failWith("a node of a cluster needs both --node-address and --cluster-key");
  if (databaseURL.empty()) failWith("the nodes of a cluster share a PostgreSQL store: give --database postgres://...");
  if (!address.starts_with("http://") && !address.starts_with("https://")) {
    failWith("--node-address must be an http:// or https:// URL");
  }
  if (lease < 2 || lease > 300) failWith("--node-lease takes 2 to 300 seconds");
  const fs::path path = platform::pathFromUTF8(keyFile);
  auto key = platform::readPrivateFile(path, 4096);
  if (!key) failWith("cluster key: " + key.error().message());
  if (!*key) failWith("cluster key: no file " + keyFile);
  // The key must stay the nodes' own: a file others may read is refused.
  std::error_code ec;
  const auto perms = fs::status(path, ec).permissions();
  if (ec || (perms & (fs::perms::group_all | fs::perms::others_all)) != fs::perms::none) {
    failWith("cluster key " + keyFile + ": others may read it (chmod 600 " + keyFile + ")");
  }
  std::string text = std::move(**key);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  if (text.size() < hub::kClusterKeyMinimum) {
    failWith("cluster key " + keyFile + ": want at least " + std::to_string(hub::kClusterKeyMinimum) +
             " characters (e.g. openssl rand -base64 32)");
  }
  return {address, std::move(text), std::chrono::seconds(lease)};
}

void serveCommand(const Args& args) {
  cli::FlagSet flags("serve");
  const std::string& data = dataFlag(flags);
  const std::string& database = databaseFlag(flags);
  const std::string& listen = flags.stringFlag("listen", "127.0.0.1:8443", "address and port to listen on");
  const std::string& publicURL = flags.stringFlag("public-url", "", "the hub's address as users reach it");
  const std::string& cert = flags.stringFlag("tls-cert", "", "PEM certificate chain (reloaded on SIGHUP)");
  const std::string& key = flags.stringFlag("tls-key", "", "PEM private key (reloaded on SIGHUP)");
  const bool& behindProxy = flags.boolFlag("behind-proxy", false,
                                           "a reverse proxy on this machine serves TLS (trusts loopback as a proxy)");
  const std::string& trustedProxies = flags.stringFlag(
      "trusted-proxy", "",
      "addresses or ranges (10.0.0.0/8,fd00::/8) of reverse proxies whose X-Forwarded-For and X-Forwarded-Proto "
      "are believed");
  const std::int64_t& maxConnections = flags.int64Flag("max-connections", 10000, "connections open at once, in all");
  const std::int64_t& maxPerAddress = flags.int64Flag(
      "max-connections-per-address", 256, "connections open at once from one address (IPv6: one /64)");
  const std::string& pushContact =
      flags.stringFlag("push-contact", std::string(hub::kDefaultPushContact),
                       "the contact (mailto: or https://) push services see in the hub's bell pushes");
  const std::string& nodeAddress = flags.stringFlag(
      "node-address", "", "http(s)://HOST:PORT where the other nodes of a cluster reach this one (PostgreSQL only)");
  const std::string& clusterKey =
      flags.stringFlag("cluster-key", "", "file holding the key the nodes of a cluster share (owner-only)");
  const std::int64_t& nodeLease = flags.int64Flag("node-lease", 10, "seconds a node counts as alive after its last renewal");
  const std::int64_t& controllerDays = flags.int64Flag(
      "controller-days", std::chrono::duration_cast<std::chrono::days>(hub::kDefaultControllerLifetime).count(),
      "days a machine's controller token (tarnwick attach) lives after its last use");
  const bool& loopbackBells = flags.boolFlag(
      "deliver-to-loopback", false,
      "let webhooks and push endpoints be on this machine's loopback (trials and tests only: every other "
      "internal address stays refused)");
  flags.parseOrExit(args);

  auto endpoint = hub::parseListenAddress(listen);
  if (!endpoint) failWith(endpoint.error().message());
  if (cert.empty() != key.empty()) failWith("--tls-cert and --tls-key go together");
  const bool tls = !cert.empty();
  std::vector<hub::AddressRange> proxies;
  if (behindProxy) {
    for (const char* loopback : {"127.0.0.0/8", "::1"}) proxies.push_back(*hub::parseAddressRange(loopback));
  }
  for (std::size_t start = 0; start < trustedProxies.size();) {
    std::size_t comma = trustedProxies.find(',', start);
    if (comma == std::string::npos) comma = trustedProxies.size();
    std::string item = trustedProxies.substr(start, comma - start);
    start = comma + 1;
    if (item.empty()) continue;
    auto range = hub::parseAddressRange(item);
    if (!range) failWith("--trusted-proxy: " + range.error().message());
    proxies.push_back(*range);
  }
  if (maxConnections < 1 || maxPerAddress < 1) failWith("--max-connections and --max-connections-per-address take 1 or more");
  if (!tls && !endpoint->address().is_loopback() && proxies.empty()) {
    failWith("refusing plain HTTP on " + listen + ": give --tls-cert and --tls-key, or --behind-proxy (or "
             "--trusted-proxy) when a reverse proxy in front serves TLS");
  }
  if (!publicURL.empty() && originOf(publicURL).empty()) failWith("--public-url must be an http:// or https:// URL");
  if (!hub::validPushContact(pushContact)) failWith("--push-contact must start with mailto: or https://");
  if (controllerDays < 1 || controllerDays > 3650) failWith("--controller-days takes 1 to 3650 days");

  const std::string url = databaseURL(database);
  std::optional<hub::ClusterSettings> cluster;
  if (!nodeAddress.empty() || !clusterKey.empty()) cluster = clusterSettings(nodeAddress, clusterKey, nodeLease, url);

  platform::raiseOpenFileLimit();
  configureAllocator();
  auto store = openStore(data, database);
  logger::print("[hub] store: " + (url.empty() ? "SQLite in " + platform::pathToUTF8(dataFolder(data) / "hub.db")
                                               : "PostgreSQL at " + hub::describePostgresURL(url)));
  hub::HubSettings settings;
  settings.PublicOrigin = originOf(publicURL);
  settings.Secure = tls || publicURL.starts_with("https://");
  auto vapid = hub::loadVapidKeys(*store);
  if (!vapid) failWith(vapid.error().message());
  settings.Vapid = std::move(*vapid);
  settings.PushContact = pushContact;
  settings.Cluster = cluster;
  settings.ControllerLifetime = std::chrono::days(controllerDays);
  settings.DeliverToLoopback = loopbackBells;
  auto hubOwner = std::make_unique<hub::Hub>(store, settings);
  hub::Hub& hub = *hubOwner;
  hub::ServerOptions options;
  options.Listen = *endpoint;
  options.TlsCert = cert;
  options.TlsKey = key;
  options.TrustedProxies = std::move(proxies);
  options.MaxConnections = static_cast<std::size_t>(maxConnections);
  options.MaxConnectionsPerAddress = static_cast<std::size_t>(maxPerAddress);
  hub::Server server(hub, options);
  if (auto started = server.start(); !started) failWith(started.error().message());
  if (auto joined = runToEnd(hub.start()); !joined) failWith(joined.error().message());

  const auto bound = server.endpoint();
  std::string address = bound.address().is_v6() ? "[" + bound.address().to_string() + "]" : bound.address().to_string();
  std::string banner = "tarnwick-hub " + std::string(kVersion) + " listening on " + std::string(tls ? "https://" : "http://") + address + ":" +
                       std::to_string(bound.port()) + "/";
  if (!tls) banner += !options.TrustedProxies.empty() ? " (plain HTTP behind a reverse proxy)" : " (plain HTTP, loopback only)";
  logger::print(banner);
  hub::notifyReady(banner);
  asio::co_spawn(ioContext(), hub::keepWatchdog(), asio::detached);

  // OpenSSL writes TLS records to the socket with write(2): a peer that has
  // gone must fail that write, not end the hub.
  std::signal(SIGPIPE, SIG_IGN);
  asio::signal_set signals(ioContext(), SIGTERM, SIGINT, SIGHUP);
  std::function<void()> waitSignal;
  bool stopping = false;
  waitSignal = [&] {
    signals.async_wait([&](boost::system::error_code ec, int signal) {
      if (ec) return;
      if (signal == SIGHUP) {
        if (tls) {
          auto reloaded = server.reloadTls();
          logger::print(reloaded ? "[hub] TLS certificate reloaded" : "[hub] TLS reload: " + reloaded.error().message());
        }
        waitSignal();
        return;
      }
      // Links end with 1001 ("going away"); agents and clients come back
      // to the next hub that answers.
      logger::print("[hub] stopping");
      hub::notifyStopping();
      stopping = true;
      server.stop();
      hub.relay().closeAll(kCloseGoingAway, "hub stopping");
      // A node leaves its cluster at once: clients are no longer sent here.
      auto left = std::make_shared<bool>(false);
      asio::co_spawn(
          ioContext(),
          [&hub, left]() -> asio::awaitable<void> {
            co_await hub.stop();
            *left = true;
          },
          LogFailure("[hub] leaving"));
      // The closing handshakes get up to 3 s; the hub ends as soon as
      // every connection has ended.
      asio::co_spawn(
          ioContext(),
          [&server, left]() -> asio::awaitable<void> {
            const auto deadline = std::chrono::steady_clock::now() + 3s;
            asio::steady_timer tick(ioContext());
            while ((server.openConnections() > 0 || !*left) && std::chrono::steady_clock::now() < deadline) {
              tick.expires_after(20ms);
              co_await tick.async_wait(asio::use_awaitable);
            }
            ioContext().stop();
          },
          asio::detached);
    });
  };
  waitSignal();
  asio::co_spawn(ioContext(), server.run(), LogFailure("[hub] listener"));
  for (;;) {
    try {
      ioContext().run();
      break;
    } catch (const std::exception& e) {
      logger::print(std::string("[hub] internal error: ") + e.what());
    }
  }
  if (!stopping) failWith("listener stopped");
  // The store closes (and checkpoints its log into the database) with its
  // last owner, the hub.
  hubOwner.reset();
  store.reset();
  exitProcess(0);
}

std::string plural(std::size_t n, const std::string& word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

// A consistent copy of the data folder's SQLite store, safe while a hub
// serves from it; "serve --data" on a folder holding the copy as hub.db
// serves the same accounts, machines and tokens.
void backupCommand(const Args& args) {
  cli::FlagSet flags("backup");
  const std::string& data = dataFlag(flags);
  flags.parseOrExit(args);
  if (flags.args().size() != 1) failWith("backup: name one file to write");
  if (!databaseURL("").empty()) {
    failWith("backup copies the SQLite store; $TARNWICK_HUB_DATABASE names a PostgreSQL one: back it up with pg_dump");
  }
  const fs::path source = dataFolder(data) / "hub.db";
  std::error_code ec;
  if (!fs::is_regular_file(source, ec)) failWith("no SQLite store at " + platform::pathToUTF8(source));
  sqlitePath(data, false);  // the folder must be private, as serve wants it
  const std::string target = flags.args().front();
  if (auto copied = hub::backupSQLiteStore(platform::pathToUTF8(source), target); !copied) {
    failWith(copied.error().message());
  }
  auto copy = hub::openSQLiteStore(target);
  if (!copy) failWith(copy.error().message());
  auto contents = (*copy)->contents();
  if (!contents) failWith("read " + target + ": " + contents.error().message());
  writeText(stdout, "backed up " + plural(contents->Users.size(), "user") + ", " +
                        plural(contents->Machines.size(), "machine") + " and " +
                        plural(contents->Sessions.size(), "session") + " to " + target + "\n");
}

// Copies the data folder's SQLite store into an empty PostgreSQL store.
void storeCommand(const Args& args) {
  if (args.empty() || args.front() != "copy") {
    writeText(stderr, kUsage);
    exitProcess(2);
  }
  cli::FlagSet flags("store copy");
  const std::string& data = dataFlag(flags);
  const std::string& to = flags.stringFlag("to", "", "postgres://USER@HOST:PORT/DB (default $TARNWICK_HUB_DATABASE)");
  flags.parseOrExit(Args(args.begin() + 1, args.end()));
  if (!flags.args().empty()) failWith("store copy: unexpected " + quote(flags.args().front()));
  const std::string url = databaseURL(to);
  if (url.empty()) failWith("store copy: give --to postgres://... (or set $TARNWICK_HUB_DATABASE)");

  std::error_code ec;
  if (!fs::is_regular_file(dataFolder(data) / "hub.db", ec)) {
    failWith("no SQLite store at " + platform::pathToUTF8(dataFolder(data) / "hub.db"));
  }
  const fs::path source = sqlitePath(data, false);
  auto from = hub::openSQLiteStore(platform::pathToUTF8(source));
  if (!from) failWith(from.error().message());
  auto target = openPostgres(url);
  auto contents = (*from)->contents();
  if (!contents) failWith("read " + platform::pathToUTF8(source) + ": " + contents.error().message());
  if (auto filled = target->fill(*contents); !filled) {
    failWith("copy to " + hub::describePostgresURL(url) + ": " + filled.error().message());
  }
  writeText(stdout, "copied " + plural(contents->Users.size(), "user") + ", " +
                        plural(contents->Machines.size(), "machine") + ", " +
                        plural(contents->Sessions.size(), "session") + ", " +
                        plural(contents->DeviceCodes.size(), "device code") + ", " +
                        plural(contents->PushSubscriptions.size(), "push subscription") + " and " +
                        plural(contents->Settings.size(), "setting") + " to " + hub::describePostgresURL(url) +
                        "\n");
}

}  // namespace

int dispatchHub(const std::vector<std::string>& argv) {
  const std::string word = argv.size() >= 2 ? argv[1] : "";
  const Args rest = argv.size() >= 2 ? Args(argv.begin() + 2, argv.end()) : Args();
  if (word == "serve") {
    serveCommand(rest);
    return 0;
  }
  if (word == "user") {
    userCommand(rest);
    return 0;
  }
  if (word == "store") {
    storeCommand(rest);
    return 0;
  }
  if (word == "backup") {
    backupCommand(rest);
    return 0;
  }
  if (word == "invite") {
    inviteCommand(rest);
    return 0;
  }
  if (word == "help" || word == "-h" || word == "--help") {
    writeText(stdout, kUsage);
    return 0;
  }
  writeText(stderr, kUsage);
  return 2;
}

}  // namespace tarnwick
