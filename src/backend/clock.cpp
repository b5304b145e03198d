#include "backend/clock.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarnwick {

BackendClock BackendClock::real() {
  BackendClock clock;
  clock.Now = [] { return Clock::now(); };
  clock.SleepUntil = [](Clock::time_point when) -> boost::asio::awaitable<bool> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, when);
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return true;
  };
  return clock;
}

}  // namespace tarnwick
