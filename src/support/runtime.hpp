// The one io_context that carries every connection, session and timer, and
// the small pool that takes blocking work off its thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace tarnwick {

namespace asio = boost::asio;

asio::io_context& ioContext();
asio::thread_pool& blockingPool();

// The text of a thrown exception: what() of a std::exception, else
// "unknown exception".
std::string exceptionText(std::exception_ptr error);

// Logs what a detached coroutine threw, as "<what>: <exception text>".
void logUncaught(std::string_view what, std::exception_ptr error);

// A co_spawn completion handler for detached work: an exception the work
// throws is logged (see logUncaught), never lost, and never ends the agent.
struct LogFailure {
  std::string what;
  explicit LogFailure(std::string_view name) : what(name) {}
  template <class... Results>
  void operator()(std::exception_ptr error, Results&&...) const {
    if (error) logUncaught(what, error);
  }
};

// Memory the agent has freed goes back to the system: large blocks (message
// buffers, queued input) are mapped on their own and unmapped when freed,
// instead of growing a heap that a burst would leave behind. Called once at
// start.
void configureAllocator();
// Gives free heap memory back to the system shortly (once a burst of
// activity is over: calls within the next second are folded into one).
void releaseFreeMemorySoon();

// Runs f on the blocking pool and resumes the awaiting coroutine on its own
// executor with f's result. f must not touch io-thread state.
//
// GCC 12 destroys a lambda temporary that appears inside a co_await
// expression twice, so a lambda with owning captures (a string, a vector)
// must be named before it is awaited on:
//   auto work = [args = std::move(args)] { return run(args); };
//   auto result = co_await runBlocking(std::move(work));
// not `co_await runBlocking([args = std::move(args)] { ... })`. For the same
// reason the task below captures f by reference (f lives in this frame until
// the pool is done with it).
template <class F>
auto runBlocking(F f) -> asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto task = [&f]() -> asio::awaitable<R> { co_return f(); };
  R result = co_await asio::co_spawn(blockingPool(), task, asio::use_awaitable);
  co_return result;
}

// Runs task on ioContext() from the main thread until it completes, and
// returns its result (rethrowing what it threw). For commands that run to
// their end on the main task.
template <class T>
T runToEnd(asio::awaitable<T> task) {
  bool done = false;
  std::optional<T> result;
  std::exception_ptr failure;
  asio::co_spawn(ioContext(), std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) result.emplace(std::move(value));
    done = true;
  });
  auto& io = ioContext();
  while (!done) {
    if (io.stopped()) io.restart();
    io.run_one();
  }
  // Running out of work stops the context: it is left ready to run again.
  if (io.stopped()) io.restart();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

}  // namespace tarnwick
