#include "support/serial_queue.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/io_run.hpp"
#include "support/logger.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using testing::runIoUntil;

// Each item takes a little time; the log shows when items start and end, so
// overlapping items or a changed order are visible.
struct Worker {
  std::vector<std::string> log;
  int inProgress = 0;
  int mostAtOnce = 0;
  SerialQueue<std::string> queue{ioContext().get_executor(), [this](std::string& item) { return work(item); }};

  asio::awaitable<void> work(std::string& item) {
    if (item == "throw") throw std::runtime_error("boom");
    mostAtOnce = std::max(mostAtOnce, ++inProgress);
    log.push_back("start " + item);
    asio::steady_timer pause(ioContext(), 2ms);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    log.push_back("end " + item);
    --inProgress;
  }
};

TEST(SerialQueue, ItemsAreDoneOneAtATimeInOfferOrder) {
  auto worker = std::make_shared<Worker>();
  std::vector<std::string> returned;
  // Offers from several coroutines, in this order: waited-for and queued ones mixed.
  for (std::string name : {"a", "b", "c", "d", "e"}) {
    asio::co_spawn(ioContext(), [worker, name, &returned]() -> asio::awaitable<void> {
      if (name == "c" || name == "e") {
        worker->queue.post(name, worker);
        returned.push_back(name + " queued");
      } else {
        co_await worker->queue.run(name, worker);
        // run() returns only once its own item is done.
        EXPECT_NE(std::find(worker->log.begin(), worker->log.end(), "end " + name), worker->log.end());
        returned.push_back(name + " done");
      }
    }, asio::detached);
  }
  runIoUntil([&] { return worker->log.size() == 10 && !worker->queue.busy(); }, 10s);
  EXPECT_EQ(worker->log, (std::vector<std::string>{"start a", "end a", "start b", "end b", "start c", "end c",
                                                   "start d", "end d", "start e", "end e"}));
  EXPECT_EQ(worker->mostAtOnce, 1);
  EXPECT_EQ(returned.size(), 5u);
  // Queued offers returned before their items were done.
  EXPECT_EQ(returned[0], "c queued");
  EXPECT_EQ(returned[1], "e queued");
}

TEST(SerialQueue, CloseDiscardsWaitingItemsAndLaterOffers) {
  auto worker = std::make_shared<Worker>();
  int returned = 0;
  for (std::string name : {"a", "b", "c"}) {
    asio::co_spawn(ioContext(), [worker, name, &returned]() -> asio::awaitable<void> {
      co_await worker->queue.run(name, worker);
      ++returned;
    }, asio::detached);
  }
  runIoUntil([&] { return worker->queue.waiting() == 2; }, 10s);  // a is in progress, b and c wait
  EXPECT_EQ(worker->log, std::vector<std::string>{"start a"});
  worker->queue.close();
  worker->queue.post("late", worker);
  runIoUntil([&] { return returned == 3 && !worker->queue.busy(); }, 10s);
  EXPECT_EQ(worker->log, (std::vector<std::string>{"start a", "end a"}));
  EXPECT_EQ(worker->queue.waiting(), 0u);
  // A waited-for offer after the close returns at once.
  testing::runIo(worker->queue.run("later", worker));
  EXPECT_EQ(worker->log.size(), 2u);
}

TEST(SerialQueue, AThrowingItemIsLoggedAndTheLineGoesOn) {
  std::vector<std::string> lines;
  logger::setSinkForTesting([&](std::string_view line) { lines.emplace_back(line); });
  auto worker = std::make_shared<Worker>();
  asio::co_spawn(ioContext(), [worker]() -> asio::awaitable<void> {
    co_await worker->queue.run("a", worker);
  }, asio::detached);
  runIoUntil([&] { return !worker->log.empty(); }, 10s);
  worker->queue.post("throw", worker);
  worker->queue.post("b", worker);
  runIoUntil([&] { return worker->log.size() == 4 && !worker->queue.busy(); }, 10s);
  logger::setSinkForTesting({});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("serial queue: boom\n")) << lines[0];
  EXPECT_EQ(worker->log, (std::vector<std::string>{"start a", "end a", "start b", "end b"}));
}

}  // namespace
}  // namespace tarnwick
