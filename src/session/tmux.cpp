#include "session/tmux.hpp"

namespace tarnwick {

TmuxLookup platformTmuxLookup() { return {}; }
Result<TmuxCommand> tmuxCommandBase(const TmuxLookup&) { return fail("not implemented"); }
Result<TmuxCommand> tmuxCommandBase() { return fail("not implemented"); }
asio::awaitable<TmuxSessionsPayload> listTmuxSessions() { co_return TmuxSessionsPayload{}; }
asio::awaitable<Result<std::shared_ptr<Session>>> openTmuxAttachSession(std::string, std::int64_t, std::int64_t) {
  co_return fail("not implemented");
}
asio::awaitable<Result<std::shared_ptr<Session>>> openTmuxCreateSession(std::string, std::int64_t, std::int64_t) {
  co_return fail("not implemented");
}
asio::awaitable<Result<>> killTmuxSession(std::string) { co_return fail("not implemented"); }
asio::awaitable<Result<>> renameTmuxSession(std::string, std::string) { co_return fail("not implemented"); }
std::vector<TmuxSessionPayload> parseTmuxSessions(std::string_view) { return {}; }
Result<> validateTmuxSessionName(std::string_view) { return {}; }
bool tmuxNoSessions(std::string_view) { return false; }

}  // namespace tarnwick
