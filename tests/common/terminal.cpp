#include "common/terminal.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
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
  std::string out;
  bool ended = false;
  std::thread thread;

  asio::awaitable<void> readLoop() {
    std::vector<std::uint8_t> buffer(65536);
    for (;;) {
      PtyRead r = co_await pty->read(buffer);
      {
        std::lock_guard lock(mu);
        out.append(reinterpret_cast<const char*>(buffer.data()), r.count);
        ended = r.ended;
      }
      changed.notify_all();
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
  impl_->onThread([impl = impl_.get()] { impl->pty->close(); });
  waitForEnd(std::chrono::seconds(5));
  impl_->onThread([impl = impl_.get()] { impl->pty->kill(); });
  impl_->work.reset();
  impl_->io.stop();
  impl_->thread.join();
}

bool Terminal::waitFor(std::string_view text, std::chrono::milliseconds timeout, std::size_t from) {
  // Each check searches only what arrived since the last one (and the
  // text's length before it), so waiting on a long output stays linear.
  std::size_t scanned = from;
  auto seen = [&] {
    const std::string& out = impl_->out;
    const std::size_t start = std::max(from, scanned >= text.size() ? scanned - text.size() : std::size_t{0});
    const bool found = out.size() > start && out.find(text, start) != std::string::npos;
    scanned = std::max(scanned, out.size());
    return found;
  };
  std::unique_lock lock(impl_->mu);
  bool found = false;
  impl_->changed.wait_for(lock, timeout, [&] { return (found = seen()) || impl_->ended; });
  return found;
}

void Terminal::discardOutput() {
  std::lock_guard lock(impl_->mu);
  impl_->out.clear();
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
  return impl_->out.size();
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
