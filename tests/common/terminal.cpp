#include "common/terminal.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>
#include <stdexcept>
#include <thread>

#include "platform/pty.hpp"

namespace tarnwick::testing {

namespace asio = boost::asio;

struct Terminal::Impl {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::unique_ptr<Pty> pty;
  mutable std::mutex mu;
  std::condition_variable changed;
  std::string out;         // the output from byte `base` on
  std::size_t base = 0;    // bytes of output no longer held
  std::size_t keep = std::string::npos;  // bytes of tail kept (keepTail)
  bool ended = false;
  bool paused = false;                    // on the terminal's thread only
  asio::steady_timer* resumed = nullptr;  // while the read loop is paused
  std::thread thread;

  // A text some thread waits for. The reader looks for it in what each read
  // adds and wakes the waiter only when it is there (or the output ends),
  // so a long output does not wake the waiter for every read.
  struct Watch {
    std::string_view text;
    std::size_t from = 0;     // where the search starts
    std::size_t scanned = 0;  // searched up to here
    bool found = false;
    std::chrono::steady_clock::time_point foundAt;
  };
  std::vector<Watch*> watches;  // guarded by mu

  // Looks for w's text in the output not yet searched. Holds mu.
  void scan(Watch& w) {
    const std::size_t overlap = w.text.size() > 0 ? w.text.size() - 1 : 0;
    const std::size_t start =
        std::max({w.from, w.scanned > overlap ? w.scanned - overlap : std::size_t{0}, base}) - base;
    if (out.size() > start && out.find(w.text, start) != std::string::npos) {
      w.found = true;
      w.foundAt = std::chrono::steady_clock::now();
    }
    w.scanned = std::max(w.scanned, base + out.size());
  }

  // Drops what is beyond the kept tail (at least 4 KiB, for a text that
  // spans two reads), once that is as much again: the copying stays small.
  // Holds mu.
  void trim() {
    if (keep == std::string::npos) return;
    const std::size_t kept = std::max(keep, std::size_t{4096});
    if (out.size() < 2 * kept + 65536) return;
    const std::size_t drop = out.size() - kept;
    out.erase(0, drop);
    base += drop;
  }

  asio::awaitable<void> readLoop() {
    std::vector<std::uint8_t> buffer(65536);
    for (;;) {
      while (paused) {
        asio::steady_timer wait(io, asio::steady_timer::time_point::max());
        resumed = &wait;
        (void)co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
        resumed = nullptr;
      }
      PtyRead r = co_await pty->read(buffer);
      bool wake = r.ended;
      {
        std::lock_guard lock(mu);
        out.append(reinterpret_cast<const char*>(buffer.data()), r.count);
        ended = r.ended;
        for (Watch* w : watches) {
          if (w->found) continue;
          scan(*w);
          wake = wake || w->found;
        }
        trim();
      }
      if (wake) changed.notify_all();
      if (r.ended) co_return;
    }
  }

  // Runs f on the terminal's thread and waits for it.
  template <class F>
  void onThread(F f) {
    std::promise<void> done;
    asio::post(io, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }
};

Terminal::Terminal(const std::vector<std::string>& argv) : impl_(std::make_unique<Impl>()) {
  auto pty = openPty(impl_->io.get_executor());
  if (!pty) throw std::runtime_error("open pty: " + pty.error().message());
  impl_->pty = std::move(*pty);
  if (auto started = impl_->pty->start(argv, ""); !started) {
    throw std::runtime_error("start: " + started.error().message());
  }
  asio::co_spawn(impl_->io, impl_->readLoop(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

Terminal::~Terminal() {
  resumeReading();
  impl_->onThread([impl = impl_.get()] { impl->pty->close(); });
  waitForEnd(std::chrono::seconds(5));
  impl_->onThread([impl = impl_.get()] { impl->pty->kill(); });
  impl_->work.reset();
  impl_->io.stop();
  impl_->thread.join();
}

bool Terminal::waitFor(std::string_view text, std::chrono::milliseconds timeout, std::size_t from) {
  Impl::Watch watch;
  watch.text = text;
  watch.from = watch.scanned = from;
  std::unique_lock lock(impl_->mu);
  impl_->scan(watch);
  if (watch.found) return true;
  impl_->watches.push_back(&watch);
  impl_->changed.wait_for(lock, timeout, [&] { return watch.found || impl_->ended; });
  std::erase(impl_->watches, &watch);
  return watch.found;
}

std::optional<std::chrono::nanoseconds> Terminal::echo(std::string_view keys, std::string_view text,
                                                       std::chrono::milliseconds timeout) {
  Impl::Watch watch;
  watch.text = text;
  std::chrono::steady_clock::time_point typedAt;
  {
    std::lock_guard lock(impl_->mu);
    watch.from = watch.scanned = impl_->base + impl_->out.size();
    impl_->watches.push_back(&watch);
  }
  std::string copy(keys);
  std::promise<void> written;
  asio::co_spawn(
      impl_->io,
      [this, &copy, &typedAt]() -> asio::awaitable<void> {
        typedAt = std::chrono::steady_clock::now();
        (void)co_await impl_->pty->write(asBytes(copy));
      },
      [&](std::exception_ptr) { written.set_value(); });
  std::unique_lock lock(impl_->mu);
  impl_->changed.wait_for(lock, timeout, [&] { return watch.found || impl_->ended; });
  std::erase(impl_->watches, &watch);
  lock.unlock();
  written.get_future().wait();  // the write uses copy until it is done
  if (!watch.found) return std::nullopt;
  // typedAt was set on the terminal's thread before the output that holds
  // the text could be read there; the lock orders both reads here.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(watch.foundAt - typedAt);
}

void Terminal::discardOutput() {
  std::lock_guard lock(impl_->mu);
  impl_->out.clear();
  impl_->base = 0;
}

void Terminal::keepTail(std::size_t bytes) {
  std::lock_guard lock(impl_->mu);
  impl_->keep = bytes;
  impl_->trim();
}

bool Terminal::waitForEnd(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->ended; });
}

std::string Terminal::output() const {
  std::lock_guard lock(impl_->mu);
  return impl_->out;
}

std::size_t Terminal::outputSize() const {
  std::lock_guard lock(impl_->mu);
  return impl_->base + impl_->out.size();
}

void Terminal::type(std::string_view bytes) {
  std::string copy(bytes);
  std::promise<void> done;
  asio::co_spawn(
      impl_->io,
      [this, &copy]() -> asio::awaitable<void> {
        (void)co_await impl_->pty->write(asBytes(copy));
      },
      [&](std::exception_ptr) { done.set_value(); });
  done.get_future().wait();
}

void Terminal::pauseReading() {
  impl_->onThread([impl = impl_.get()] { impl->paused = true; });
}

void Terminal::resumeReading() {
  impl_->onThread([impl = impl_.get()] {
    impl->paused = false;
    if (impl->resumed) impl->resumed->cancel();
  });
}

std::int64_t Terminal::pid() const { return impl_->pty->pid(); }

void Terminal::resize(int cols, int rows) {
  impl_->onThread([&] { (void)impl_->pty->resize(cols, rows); });
}

std::string valueAfter(std::string_view output, std::string_view key) {
  const std::string needle = std::string(key) + "=";
  auto at = output.find(needle);
  if (at == std::string_view::npos) return "";
  auto start = at + needle.size();
  auto end = output.find_first_of("\r\n", start);
  return std::string(output.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

}  // namespace tarnwick::testing
