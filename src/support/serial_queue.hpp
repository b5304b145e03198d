// Work done strictly one item at a time, in the order it was offered, on the
// io thread: a connection's outgoing messages, a session's input to its
// terminal. An item offered while nothing is queued or in progress is done by
// the offering coroutine itself (no hand-over); later items wait in line and
// a drainer coroutine, which exists only while items wait, does them in turn.
// The line itself is allocated only while items wait, so an idle queue (the
// input of a session nobody types into) costs no more than its members.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "support/runtime.hpp"

namespace tarnwick {

template <class T>
class SerialQueue {
 public:
  // Does one item; awaited for each item in turn, never two at once.
  using Step = std::function<asio::awaitable<void>(T&)>;

  SerialQueue(asio::any_io_executor executor, Step step) : executor_(std::move(executor)), step_(std::move(step)) {}
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  // Does item after everything offered before it and returns once it is
  // done. After close() it returns at once without doing it; an item still
  // waiting when close() is called is discarded and its run() returns.
  //
  // owner is what the step works on (typically the object holding this
  // queue); a drainer started from here keeps it alive until the line is
  // empty.
  asio::awaitable<void> run(T item, std::shared_ptr<void> owner) {
    if (closed_) co_return;
    if (!busy_ && !waiting()) {
      busy_ = true;
      {
        Release release{this, owner};
        co_await step_(item);
      }
      co_return;
    }
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this, &item, &owner](auto handler) {
          line().push_back(Entry{std::move(item), asio::any_completion_handler<void()>(std::move(handler))});
          if (!busy_) startDrainer(owner);
        },
        asio::use_awaitable);
  }

  // Queues item and returns at once; it is done in turn on a drainer.
  // Dropped after close().
  void post(T item, std::shared_ptr<void> owner) {
    if (closed_) return;
    line().push_back(Entry{std::move(item), std::nullopt});
    if (!busy_) startDrainer(std::move(owner));
  }

  // Discards the waiting items (their run() calls return) and every later
  // offer. The item in progress, if any, runs to its end.
  void close() {
    closed_ = true;
    const std::unique_ptr<std::deque<Entry>> discarded = std::move(items_);
    if (discarded) {
      for (auto& entry : *discarded) complete(entry);
    }
  }

  bool closed() const { return closed_; }
  // An item is in progress.
  bool busy() const { return busy_; }
  // Items waiting behind the one in progress.
  std::size_t waiting() const { return items_ ? items_->size() : 0; }

 private:
  struct Entry {
    T item;
    std::optional<asio::any_completion_handler<void()>> done;
  };

  // Ends a turn, also when the step threw: hands the line to a drainer when
  // items arrived meanwhile.
  struct Release {
    SerialQueue* queue;
    const std::shared_ptr<void>& owner;
    ~Release() {
      queue->busy_ = false;
      if (queue->waiting() > 0) queue->startDrainer(owner);
    }
  };

  void complete(Entry& entry) {
    if (!entry.done) return;
    auto done = std::move(*entry.done);
    entry.done.reset();
    asio::post(executor_, std::move(done));
  }

  void startDrainer(std::shared_ptr<void> owner) {
    busy_ = true;
    asio::co_spawn(executor_, drain(this, std::move(owner)), LogFailure("serial queue"));
  }

  static asio::awaitable<void> drain(SerialQueue* self, std::shared_ptr<void> owner) {
    struct Idle {
      SerialQueue* queue;
      ~Idle() { queue->busy_ = false; }
    } idle{self};
    while (self->waiting() > 0) {
      Entry entry = std::move(self->items_->front());
      self->items_->pop_front();
      std::exception_ptr thrown;
      try {
        co_await self->step_(entry.item);
      } catch (...) {
        thrown = std::current_exception();
      }
      // An item that threw is logged; the ones behind it still get done.
      if (thrown) logUncaught("serial queue", thrown);
      self->complete(entry);
    }
    self->items_.reset();
    (void)owner;
  }

  std::deque<Entry>& line() {
    if (!items_) items_ = std::make_unique<std::deque<Entry>>();
    return *items_;
  }

  asio::any_io_executor executor_;
  Step step_;
  std::unique_ptr<std::deque<Entry>> items_;  // the items waiting, oldest first; none while empty
  bool busy_ = false;
  bool closed_ = false;
};

}  // namespace tarnwick
