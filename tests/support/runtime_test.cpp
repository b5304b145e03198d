#include "support/runtime.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/io_run.hpp"

namespace tarnwick {
namespace {

// Work with owning captures runs on the pool and its result comes back on the
// io thread; the captures are destroyed exactly once (the sanitizer build
// catches a double destruction).
TEST(Runtime, RunBlockingWithOwningCaptures) {
  const auto ioThread = std::this_thread::get_id();
  auto result = testing::runIo([&]() -> asio::awaitable<std::string> {
    std::vector<std::string> parts{std::string(100, 'a'), std::string(100, 'b')};
    std::thread::id ranOn;
    auto work = [parts = std::move(parts), &ranOn] {
      ranOn = std::this_thread::get_id();
      return parts[0] + parts[1];
    };
    std::string joined = co_await runBlocking(std::move(work));
    EXPECT_NE(ranOn, ioThread);
    EXPECT_EQ(std::this_thread::get_id(), ioThread);
    co_return joined;
  }());
  EXPECT_EQ(result, std::string(100, 'a') + std::string(100, 'b'));
}

}  // namespace
}  // namespace tarnwick
