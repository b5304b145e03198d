#include "hub/http/health_routes.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

#include "support/json_text.hpp"
#include "support/logger.hpp"
#include "support/runtime.hpp"

namespace tarnwick::hub {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// One question to the store. Requests that arrive while it runs wait on
// its timer, which runs out at the limit or is cancelled by the answer; a
// store that hangs holds one thread of the blocking pool, not one a request.
struct Health::Probe {
  explicit Probe(Clock::time_point started) : Done(ioContext(), started + kReadinessLimit) {}
  asio::steady_timer Done;
  bool Finished = false;
  Clock::time_point FinishedAt;
  std::string Failure;  // empty: the store answered
};

Health::Health(std::shared_ptr<Store> store, std::function<bool()> leaseHeld)
    : store_(std::move(store)), leaseHeld_(std::move(leaseHeld)) {}

Reply Health::live() { return Reply::json(200, R"({"status":"alive"})"); }

std::shared_ptr<Health::Probe> Health::startProbe() {
  auto probe = std::make_shared<Probe>(Clock::now());
  auto ask = [store = store_, probe]() -> asio::awaitable<void> {
    // Any read goes to the database: a setting that is never made is the
    // cheapest.
    auto readJob = [store] { return store->setting("readiness probe"); };
    auto read = co_await runBlocking(std::move(readJob));
    probe->Finished = true;
    probe->FinishedAt = Clock::now();
    if (!read) probe->Failure = "store: " + read.error().message();
    probe->Done.cancel();
  };
  asio::co_spawn(ioContext(), std::move(ask), LogFailure("[hub] readiness"));
  return probe;
}

asio::awaitable<Reply> Health::ready() {
  if (!leaseHeld_()) co_return answer("cluster: this node does not hold its lease");
  const auto now = Clock::now();
  if (!probe_ || (probe_->Finished && now - probe_->FinishedAt >= kReadinessReuse)) probe_ = startProbe();
  auto probe = probe_;
  if (!probe->Finished) {
    boost::system::error_code ec;
    co_await probe->Done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (!probe->Finished) {
    co_return answer("store: no answer within " + std::to_string(kReadinessLimit.count()) + " ms");
  }
  co_return answer(probe->Failure);
}

Reply Health::answer(std::string failure) {
  if (failure != lastFailure_) {
    logger::print(failure.empty() ? std::string("[hub] ready") : "[hub] not ready: " + failure);
    lastFailure_ = failure;
  }
  if (failure.empty()) return Reply::json(200, R"({"status":"ready"})");
  std::string body = R"({"status":"not ready","reason":)";
  appendJsonString(body, failure);
  body += "}";
  Reply reply = Reply::json(503, std::move(body));
  reply.Headers.emplace_back("Retry-After", "1");
  return reply;
}

}  // namespace tarnwick::hub
