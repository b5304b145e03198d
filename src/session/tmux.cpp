#include "session/tmux.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <chrono>

#include "platform/process.hpp"
#include "support/format.hpp"
#include "support/unicode.hpp"
#include "support/utf8.hpp"

namespace tarnwick {
namespace {

// tmux commands run to completion are bounded: a wedged tmux server must not
// hold a connection's request forever.
constexpr std::chrono::seconds kTmuxTimeLimit{10};

constexpr std::string_view kNotFoundWindows = "tmux not found; install tmux in WSL and run Claude there";
constexpr std::string_view kNotFound = "tmux not found; install tmux and run Claude there";
constexpr std::string_view kListFormat = "#{session_name}\t#{session_windows}\t#{session_attached}\t#{session_created}";

// A target naming exactly this session. A bare "-t name" also matches a
// session whose name merely starts with name (or matches it as a pattern),
// so acting on "main" while only "main2" runs would act on "main2".
std::string exactTarget(std::string_view name) { return "=" + std::string(name); }

// The name tmux gives a session asked for by name. tmux turns every "." (and
// ":", which names never hold) into "_" when it creates or renames a session,
// and reads "." in a target as the start of a window or pane, so "=v1.2"
// would be session "v1", pane 2. Every command therefore names the session
// as tmux stores it, and lists it: "v1.2" means "v1_2" throughout.
std::string tmuxName(std::string_view name) {
  std::string stored(name);
  std::ranges::replace(stored, '.', '_');
  return stored;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// A decimal integer with an optional sign that fits in 64 bits; none otherwise.
std::optional<std::int64_t> parseDecimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(INT64_MAX);
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    return magnitude == kMax + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

CommandRun runTmux(const TmuxCommand& base, const std::vector<std::string>& args) {
  std::vector<std::string> argv = base.Prefix;
  argv.insert(argv.end(), args.begin(), args.end());
  return runCommand(argv, kTmuxTimeLimit);
}

// kill and rename: success, or tmux's own words, or the run failure's text.
Result<> runTmuxAction(const std::vector<std::string>& args) {
  auto base = tmuxCommandBase();
  if (!base) return fail(base.error());
  CommandRun run = runTmux(*base, args);
  if (run.status) return {};
  std::string_view output = trimSpace(run.output);
  if (!output.empty()) return fail(std::string(output));
  return fail(run.status.error());
}

TmuxSessionsPayload listBlocking() {
  TmuxSessionsPayload payload;
  auto base = tmuxCommandBase();
  if (!base) {
    payload.Available = false;
    payload.Message = base.error().message();
    return payload;
  }
  payload.Available = true;
  payload.Backend = base->Backend;
  CommandRun run = runTmux(*base, {"list-sessions", "-F", std::string(kListFormat)});
  std::string_view output = trimSpace(run.output);
  if (!run.status) {
    if (!tmuxNoSessions(output)) {
      payload.Message = output.empty() ? run.status.error().message() : std::string(output);
    }
    return payload;
  }
  payload.Sessions = parseTmuxSessions(output);
  return payload;
}

// Attaches to (create: also creates) the session tmux stores under name.
asio::awaitable<Result<std::shared_ptr<Session>>> openTmuxSession(std::string name, std::int64_t cols,
                                                                  std::int64_t rows, bool create) {
  if (auto valid = validateTmuxSessionName(name); !valid) co_return fail(valid.error());
  std::string stored = tmuxName(name);
  std::vector<std::string> args = create ? std::vector<std::string>{"new-session", "-A", "-s", stored}
                                         : std::vector<std::string>{"attach-session", "-t", exactTarget(stored)};
  Result<TmuxCommand> (*lookup)() = &tmuxCommandBase;
  Result<TmuxCommand> base = co_await runBlocking(lookup);
  if (!base) co_return fail(base.error());
  std::vector<std::string> argv = base->Prefix;
  for (auto& a : args) argv.push_back(std::move(a));
  auto session = co_await openCommandSession(cols, rows, "", std::move(argv));
  if (!session) co_return fail(session.error());
  (*session)->Name = std::move(stored);
  co_return std::move(*session);
}

}  // namespace

TmuxLookup platformTmuxLookup() {
  TmuxLookup lookup;
  lookup.windows = platformIsWindows();
  lookup.find = [](std::string_view name) { return findExecutable(name); };
  lookup.probe = [](const std::vector<std::string>& argv) {
    return runCommand(argv, kTmuxTimeLimit, /*captureOutput=*/false).status.has_value();
  };
  return lookup;
}

Result<TmuxCommand> tmuxCommandBase(const TmuxLookup& lookup) {
  if (lookup.windows) {
    if (auto wsl = lookup.find("wsl.exe")) {
      if (lookup.probe({*wsl, "sh", "-lc", "command -v tmux >/dev/null 2>&1"})) {
        return TmuxCommand{{*wsl, "tmux"}, "wsl"};
      }
    }
    if (auto tmux = lookup.find("tmux.exe")) return TmuxCommand{{*tmux}, "native"};
    return fail(std::string(kNotFoundWindows));
  }
  if (auto tmux = lookup.find("tmux")) return TmuxCommand{{*tmux}, "native"};
  return fail(std::string(kNotFound));
}

Result<TmuxCommand> tmuxCommandBase() { return tmuxCommandBase(platformTmuxLookup()); }

asio::awaitable<TmuxSessionsPayload> listTmuxSessions() {
  TmuxSessionsPayload payload = co_await runBlocking(&listBlocking);
  co_return payload;
}

asio::awaitable<Result<std::shared_ptr<Session>>> openTmuxAttachSession(std::string name, std::int64_t cols,
                                                                        std::int64_t rows) {
  auto session = co_await openTmuxSession(std::move(name), cols, rows, /*create=*/false);
  co_return session;
}

asio::awaitable<Result<std::shared_ptr<Session>>> openTmuxCreateSession(std::string name, std::int64_t cols,
                                                                        std::int64_t rows) {
  auto session = co_await openTmuxSession(std::move(name), cols, rows, /*create=*/true);
  co_return session;
}

asio::awaitable<Result<>> killTmuxSession(std::string name) {
  if (auto valid = validateTmuxSessionName(name); !valid) co_return fail(valid.error());
  // The arguments live in this frame while the work runs. The work captures
  // only a reference: GCC 12 destroys a coroutine's by-value parameter of a
  // closure type with owning captures twice.
  const std::vector<std::string> args{"kill-session", "-t", exactTarget(tmuxName(name))};
  auto work = [&args] { return runTmuxAction(args); };
  Result<> result = co_await runBlocking(work);
  co_return result;
}

asio::awaitable<Result<>> renameTmuxSession(std::string oldName, std::string newName) {
  if (auto valid = validateTmuxSessionName(oldName); !valid) co_return fail(valid.error());
  if (auto valid = validateTmuxSessionName(newName); !valid) co_return fail(valid.error());
  // Names that tmux stores alike name the same session: nothing to do.
  std::string from = tmuxName(oldName), to = tmuxName(newName);
  if (from == to) co_return Result<>{};
  const std::vector<std::string> args{"rename-session", "-t", exactTarget(from), std::move(to)};
  auto work = [&args] { return runTmuxAction(args); };  // see killTmuxSession
  Result<> result = co_await runBlocking(work);
  co_return result;
}

std::vector<TmuxSessionPayload> parseTmuxSessions(std::string_view output) {
  std::vector<TmuxSessionPayload> sessions;
  if (trimSpace(output).empty()) return sessions;
  for (;;) {
    auto newline = output.find('\n');
    std::string_view line = output.substr(0, newline);
    std::vector<std::string_view> fields;
    for (;;) {
      auto tab = line.find('\t');
      fields.push_back(line.substr(0, tab));
      if (tab == std::string_view::npos) break;
      line.remove_prefix(tab + 1);
    }
    if (fields.size() >= 4 && !fields[0].empty()) {
      TmuxSessionPayload s;
      s.Name = std::string(fields[0]);
      s.Windows = parseDecimal(fields[1]).value_or(0);
      s.Attached = parseDecimal(fields[2]).value_or(0);
      if (auto created = parseDecimal(fields[3]); created && *created > 0) s.CreatedAt = *created;
      sessions.push_back(std::move(s));
    }
    if (newline == std::string_view::npos) break;
    output.remove_prefix(newline + 1);
  }
  return sessions;
}

Result<> validateTmuxSessionName(std::string_view name) {
  if (name.empty()) return fail("tmux session name is required");
  if (name.size() > 64) return fail("tmux session name is too long");
  for (std::size_t i = 0; i < name.size();) {
    Utf8Rune r = decodeUtf8(name.substr(i));
    const char32_t c = r.value;
    bool allowed = r.valid && (unicode::isLetter(c) || unicode::isDecimalDigit(c) || c == '-' || c == '.' || c == '_');
    if (!allowed) return fail("tmux session name " + quote(name) + " contains unsupported characters");
    i += r.width;
  }
  return {};
}

bool tmuxNoSessions(std::string_view output) {
  const std::string lower = unicode::toLower(output);
  const auto has = [&lower](std::string_view phrase) { return lower.find(phrase) != std::string::npos; };
  // tmux 3.3 says "error connecting to <socket> (No such file or directory)"
  // when no server ever ran: no socket, so no server, as "no server running".
  // A server that was exiting as the listing reached it (its last session
  // had just ended) answers "server exited unexpectedly": no server either.
  // Any other reason it cannot connect is a real failure.
  return has("no server running") || has("failed to connect to server") || has("no sessions") ||
         has("server exited unexpectedly") || (has("error connecting to") && has("(no such file or directory)"));
}

}  // namespace tarnwick
