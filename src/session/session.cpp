#include "session/session.hpp"

#include "platform/pty.hpp"

namespace tarnwick {

struct Session::WriteQueue {};

SessionRegistry registry;

Session::Session(std::uint32_t id, std::unique_ptr<Pty> pty) : ID(id), pty_(std::move(pty)) {}
Session::~Session() = default;

asio::awaitable<void> Session::Attach(SessionSender, std::uint32_t) { co_return; }
void Session::Detach(const SessionSender&) {}
asio::awaitable<void> Session::ReadLoop() { co_return; }
asio::awaitable<Result<>> Session::Write(Bytes) { co_return fail("not implemented"); }
Result<> Session::Resize(std::int64_t, std::int64_t) { return {}; }
void Session::SetOnExit(std::function<asio::awaitable<void>(std::int32_t)> onExit) { onExit_ = std::move(onExit); }
void Session::Close() {}
std::vector<bufferedFrame> Session::bufferedFrames() const { return {}; }
asio::awaitable<void> Session::deliverChunk(ChunkBytes) { co_return; }
void Session::trimLocked() {}

void SessionRegistry::Add(std::shared_ptr<Session> session) { sessions_[session->ID] = std::move(session); }
std::shared_ptr<Session> SessionRegistry::Get(std::uint32_t id) {
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}
void SessionRegistry::Remove(std::uint32_t id) { sessions_.erase(id); }

std::uint32_t nextSessionID() {
  static std::uint32_t counter = 0;
  return ++counter;
}
std::int64_t clampDim(std::int64_t v) { return v > 1000 ? 1000 : v; }
std::vector<std::string> resolveDefaultShell(std::string_view shell) { return {std::string(shell)}; }
Result<std::shared_ptr<Session>> openSession(std::int64_t, std::int64_t, std::string_view, std::string_view) {
  return fail("not implemented");
}
Result<std::shared_ptr<Session>> openCommandSession(std::int64_t, std::int64_t, std::string_view,
                                                    const std::vector<std::string>&) {
  return fail("not implemented");
}

}  // namespace tarnwick
