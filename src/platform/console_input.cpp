// InputReader on a thread of its own, for standard input that the io
// thread cannot wait for: the Windows console, and on POSIX a terminal this
// program cannot open anew. Only the wait for input differs between the
// platforms (console_posix.cpp, console_windows.cpp).
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/console.hpp"
#include "platform/console_input.hpp"

namespace tarnwick::platform {
namespace {

namespace asio = boost::asio;

constexpr std::size_t kChunk = 4096;

using ReadHandler = asio::any_completion_handler<void(InputRead)>;

// What the io side and the reader thread share. The thread reads into its
// own chunk and copies into the caller's buffer only while the read is still
// wanted, so a closed reader never writes into memory it no longer owns.
struct Shared {
  explicit Shared(asio::any_io_executor e) : executor(std::move(e)) {}
  asio::any_io_executor executor;
  std::unique_ptr<detail::StdinWaiter> waiter = detail::openStdinWaiter();
  std::mutex mu;
  std::condition_variable wanted;
  bool closed = false;
  std::optional<ReadHandler> handler;
  std::span<std::uint8_t> buffer;

  // Hands result to the pending read on the io executor. Holds mu.
  void completeLocked(InputRead result) {
    if (!handler) return;
    ReadHandler h = std::move(*handler);
    handler.reset();
    asio::post(executor, [h = std::move(h), result = std::move(result)]() mutable { std::move(h)(std::move(result)); });
  }
};

void readLoop(std::shared_ptr<Shared> shared) {
  std::vector<std::uint8_t> chunk(kChunk);
  for (;;) {
    std::size_t want = 0;
    {
      std::unique_lock lock(shared->mu);
      shared->wanted.wait(lock, [&] { return shared->closed || shared->handler.has_value(); });
      if (shared->closed) return;
      want = std::min(shared->buffer.size(), chunk.size());
    }
    if (!shared->waiter->wait()) return;
    auto got = readStdin(std::span(chunk.data(), want));
    std::lock_guard lock(shared->mu);
    if (shared->closed) return;
    InputRead result;
    if (!got) {
      result.End = true;
      result.Failure = got.error();
    } else if (*got == 0) {
      result.End = true;
    } else {
      std::copy_n(chunk.begin(), *got, shared->buffer.begin());
      result.Count = *got;
    }
    const bool ended = result.End;
    shared->completeLocked(std::move(result));
    if (ended) return;
  }
}

class ThreadInputReader final : public InputReader {
 public:
  explicit ThreadInputReader(asio::any_io_executor executor)
      : shared_(std::make_shared<Shared>(std::move(executor))), thread_(readLoop, shared_) {}

  ~ThreadInputReader() override {
    close();
    if (detail::wakeIsReliable()) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }

  asio::awaitable<InputRead> read(std::span<std::uint8_t> buffer) override {
    auto initiate = [this, buffer](ReadHandler handler) {
      std::lock_guard lock(shared_->mu);
      shared_->handler.emplace(std::move(handler));
      shared_->buffer = buffer;
      if (shared_->closed || ended_) {
        shared_->completeLocked(InputRead{0, true, std::nullopt});
        return;
      }
      shared_->wanted.notify_one();
    };
    InputRead result = co_await asio::async_initiate<decltype(asio::use_awaitable), void(InputRead)>(
        initiate, asio::use_awaitable);
    if (result.End) ended_ = true;
    co_return result;
  }

  void close() override {
    {
      std::lock_guard lock(shared_->mu);
      if (shared_->closed) return;
      shared_->closed = true;
      shared_->completeLocked(InputRead{0, true, std::nullopt});
    }
    shared_->wanted.notify_one();
    shared_->waiter->wake();
  }

 private:
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
  bool ended_ = false;  // io side only: the input has ended, the thread with it
};

}  // namespace

std::shared_ptr<InputReader> detail::openThreadInputReader(asio::any_io_executor executor) {
  return std::make_shared<ThreadInputReader>(std::move(executor));
}

}  // namespace tarnwick::platform
