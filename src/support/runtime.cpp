#include "support/runtime.hpp"

#include <boost/asio/steady_timer.hpp>

#include <chrono>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "support/logger.hpp"

namespace tarnwick {

asio::io_context& ioContext() {
  static asio::io_context context(1);
  return context;
}

asio::thread_pool& blockingPool() {
  static asio::thread_pool pool(4);
  return pool;
}

std::string exceptionText(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void logUncaught(std::string_view what, std::exception_ptr error) {
  logger::print(std::string(what) + ": " + exceptionText(error));
}

void configureAllocator() {
#if defined(__GLIBC__)
  // glibc raises its mapping threshold each time a mapped block is freed, up
  // to 32 MiB, after which 1 MiB message buffers come from the heap and stay
  // there. A fixed threshold keeps every block of 128 KiB or more mapped on
  // its own, and a fixed trim threshold returns the heap's free top.
  constexpr int kLargeBlock = 128 * 1024;
  mallopt(M_MMAP_THRESHOLD, kLargeBlock);
  mallopt(M_TRIM_THRESHOLD, kLargeBlock);
  // One heap for every thread. By default each thread of the blocking pool
  // that allocates gets a heap of its own, with some 40 KiB of it resident
  // for good; those threads start programs and look up users, far too
  // seldom to contend for the lock of a shared one.
  mallopt(M_ARENA_MAX, 1);
#endif
}

void releaseFreeMemorySoon() {
#if defined(__GLIBC__)
  static asio::steady_timer* timer = nullptr;
  static bool armed = false;
  if (armed) return;
  if (!timer) timer = new asio::steady_timer(ioContext());  // lives as long as the process
  armed = true;
  timer->expires_after(std::chrono::seconds(1));
  timer->async_wait([](boost::system::error_code) {
    armed = false;
    // Free pages inside the heap, not only its top, go back to the system.
    malloc_trim(0);
  });
#endif
}

}  // namespace tarnwick
