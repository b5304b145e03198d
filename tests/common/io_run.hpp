// Running coroutines on the process io_context from a test body.
#pragma once

#include <boost/asio/co_spawn.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <type_traits>

#include "support/runtime.hpp"

namespace tarnwick::testing {

namespace detail {
// Runs the io context until done() holds; a test that is still waiting after
// the limit cannot be unwound safely (the coroutine points into its frame),
// so the program ends.
inline void pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto& io = ioContext();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (io.stopped()) io.restart();
    io.run_one_for(std::chrono::milliseconds(50));
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "io task did not finish within %lld ms\n", static_cast<long long>(limit.count()));
      std::abort();
    }
  }
}
}  // namespace detail

// Runs task on ioContext() and returns its result once it completes.
template <class T>
T runIo(asio::awaitable<T> task, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  std::exception_ptr error;
  bool done = false;
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(ioContext(), std::move(task), [&](std::exception_ptr e) {
      error = e;
      done = true;
    });
    detail::pumpUntil([&] { return done; }, limit);
    if (error) std::rethrow_exception(error);
  } else {
    std::optional<T> result;
    asio::co_spawn(ioContext(), std::move(task), [&](std::exception_ptr e, T value) {
      error = e;
      if (!e) result.emplace(std::move(value));
      done = true;
    });
    detail::pumpUntil([&] { return done; }, limit);
    if (error) std::rethrow_exception(error);
    return std::move(*result);
  }
}

// Runs the io context until pred() holds.
inline void runIoUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  detail::pumpUntil(pred, limit);
}

// Number of descriptors this process has open.
inline std::size_t openDescriptorCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

}  // namespace tarnwick::testing
