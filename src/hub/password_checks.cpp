#include "hub/password_checks.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "hub/secrets.hpp"

namespace tarnwick::hub {

namespace asio = boost::asio;

PasswordChecks::PasswordChecks(std::size_t threads, std::size_t queued)
    : pool_(threads), limit_(threads + queued) {}

PasswordChecks::~PasswordChecks() {
  pool_.stop();
  pool_.join();
}

asio::awaitable<std::optional<bool>> PasswordChecks::verify(std::string storedHash, std::string password) {
  if (waiting_ >= limit_) co_return std::nullopt;
  ++waiting_;
  struct Done {
    std::size_t& waiting;
    ~Done() { --waiting; }
  } done{waiting_};
  // The arguments stay in this frame while the pool uses them (see
  // runBlocking on GCC 12 and lambdas in co_await expressions).
  auto task = [&storedHash, &password]() -> asio::awaitable<bool> { co_return verifyPassword(storedHash, password); };
  const bool matches = co_await asio::co_spawn(pool_, task, asio::use_awaitable);
  co_return matches;
}

}  // namespace tarnwick::hub
