// The one io_context that carries every connection, session and timer, and
// the small pool that takes blocking work off its thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <type_traits>
#include <utility>

namespace tarnwick {

namespace asio = boost::asio;

asio::io_context& ioContext();
asio::thread_pool& blockingPool();

// Runs f on the blocking pool and resumes the awaiting coroutine on its own
// executor with f's result. f must not touch io-thread state.
template <class F>
auto runBlocking(F f) -> asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  co_return co_await asio::co_spawn(
      blockingPool(), [fn = std::move(f)]() mutable -> asio::awaitable<R> { co_return fn(); },
      asio::use_awaitable);
}

}  // namespace tarnwick
