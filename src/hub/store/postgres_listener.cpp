#include "hub/store/postgres_listener.hpp"

#include <poll.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string_view>
#include <thread>

namespace tarnwick::hub {
namespace {

using namespace pg;

// Listens on a connection of its own, on a thread of its own: waits for the
// socket, then hands on each notification. A connection that breaks is
// made again once a second until the database answers.
class RevocationListener final : public Listening {
 public:
  RevocationListener(Pool& pool, std::function<void(const Revocation&)> heard)
      : pool_(pool), heard_(std::move(heard)), thread_([this] { run(); }) {}
  ~RevocationListener() override {
    stop_ = true;
    thread_.join();
  }

 private:
  static constexpr int kWakeMillis = 200;  // how soon a stop is noticed

  void run() {
    bool first = true;
    while (!stop_) {
      auto conn = pool_.connect();
      if (conn) {
        auto listening = (*conn)->run(std::string("LISTEN ") + kRevocationChannel);
        if (listening) {
          // What was announced while nobody listened is found by checking.
          if (!first) heard_(Revocation{Revocation::Kind::Recheck, ""});
          first = false;
          receive(**conn);
          continue;
        }
      }
      for (int waited = 0; waited < 1000 && !stop_; waited += kWakeMillis) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kWakeMillis));
      }
    }
  }

  // Until the connection breaks or listening stops.
  void receive(Connection& conn) {
    PGconn* raw = conn.raw();
    while (!stop_) {
      pollfd p{PQsocket(raw), POLLIN, 0};
      if (p.fd < 0) return;
      const int ready = ::poll(&p, 1, kWakeMillis);
      if (ready < 0 && errno != EINTR) return;
      if (ready <= 0) continue;
      if (PQconsumeInput(raw) == 0 || PQstatus(raw) != CONNECTION_OK) return;
      while (PGnotify* note = PQnotifies(raw)) {
        if (auto revocation = parse(note->extra)) heard_(*revocation);
        PQfreemem(note);
      }
    }
  }

  static std::optional<Revocation> parse(std::string_view text) {
    auto space = text.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    return revocationFrom(text.substr(0, space), std::string(text.substr(space + 1)));
  }

  Pool& pool_;
  std::function<void(const Revocation&)> heard_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

std::unique_ptr<Listening> listenForRevocations(pg::Pool& pool, std::function<void(const Revocation&)> heard) {
  return std::make_unique<RevocationListener>(pool, std::move(heard));
}

}  // namespace tarnwick::hub
