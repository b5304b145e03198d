// Named tmux sessions: listing, creating, attaching, renaming and killing
// them. Attaching or creating runs a tmux client in a new Session; the other
// operations run tmux to completion (at most 10 seconds each) off the io
// thread. The tmux program is looked up afresh for every operation.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/protocol.hpp"
#include "session/session.hpp"
#include "support/error.hpp"
#include "support/runtime.hpp"

namespace tarnwick {

// The command prefix that reaches tmux and its backend label ("wsl" or "native").
struct TmuxCommand {
  std::vector<std::string> Prefix;
  std::string Backend;
};

// How tmux is found: the platform's executable search and a run to completion
// that reports only success (for the WSL probe). Replaceable in tests.
struct TmuxLookup {
  bool windows = false;
  std::function<std::optional<std::string>(std::string_view name)> find;
  std::function<bool(const std::vector<std::string>& argv)> probe;
};
TmuxLookup platformTmuxLookup();

// Windows: "wsl.exe" when tmux answers inside it, else "tmux.exe"; elsewhere
// "tmux" on the search path. Blocking.
Result<TmuxCommand> tmuxCommandBase(const TmuxLookup& lookup);
Result<TmuxCommand> tmuxCommandBase();

// A "." in a name stands for "_", as tmux itself stores it: "v1.2" is the
// session tmux creates, lists and finds as "v1_2", in every operation.
asio::awaitable<TmuxSessionsPayload> listTmuxSessions();
asio::awaitable<Result<std::shared_ptr<Session>>> openTmuxAttachSession(std::string name, std::int64_t cols,
                                                                        std::int64_t rows);
asio::awaitable<Result<std::shared_ptr<Session>>> openTmuxCreateSession(std::string name, std::int64_t cols,
                                                                        std::int64_t rows);
asio::awaitable<Result<>> killTmuxSession(std::string name);
asio::awaitable<Result<>> renameTmuxSession(std::string oldName, std::string newName);

// The list command's output, one "name TAB windows TAB attached TAB created"
// line per session, in tmux's order; malformed lines are skipped.
std::vector<TmuxSessionPayload> parseTmuxSessions(std::string_view output);
// Names of 1 to 64 bytes of Unicode letters, decimal digits, '-', '.', '_'.
Result<> validateTmuxSessionName(std::string_view name);
// Whether a failed list's output only says there are no sessions.
bool tmuxNoSessions(std::string_view output);

}  // namespace tarnwick
