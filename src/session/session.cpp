#include "session/session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <deque>
#include <system_error>

#include "backend/bell.hpp"
#include "platform/process.hpp"
#include "platform/pty.hpp"
#include "protocol/protocol.hpp"
#include "support/logger.hpp"

namespace tarnwick {
namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

// Writers queue up behind the one whose bytes are being written; each is
// woken in turn by cancelling the timer it waits on.
struct Session::WriteQueue {
  bool busy = false;
  std::deque<std::shared_ptr<asio::steady_timer>> waiting;
};

SessionRegistry registry;

Session::Session(std::uint32_t id, std::unique_ptr<Pty> pty)
    : ID(id), pty_(std::move(pty)), writes_(std::make_unique<WriteQueue>()) {}

Session::~Session() = default;

std::vector<bufferedFrame> Session::bufferedFrames() const {
  return {buffer_.begin() + static_cast<std::ptrdiff_t>(head_), buffer_.end()};
}

asio::awaitable<void> Session::Attach(SessionSender sender, std::uint32_t lastSeqAcked) {
  if (!sender) co_return;
  auto self = shared_from_this();
  if (closed_) co_return;
  // From here the read loop sends live output to nobody: whatever it produces
  // is picked up by the next replay pass.
  sender_ = nullptr;
  if (graceTimer_) {
    graceTimer_->cancel();
    graceTimer_ = nullptr;
  }

  std::uint32_t last = lastSeqAcked;
  bool firstPass = true;
  for (;;) {
    // The frames after `last`. The buffer is in chunk order, so once `last`
    // is found every later frame is newer; this stays right when the counter
    // wraps. The client's own number may be older than the buffer (then
    // everything newer than it is sent) or unknown to it; a frame this replay
    // sent and trimming has since dropped means everything left is newer.
    std::size_t from = buffer_.size();
    bool found = false;
    for (std::size_t i = buffer_.size(); i > head_; --i) {
      if (buffer_[i - 1].seq == last) {
        from = i;
        found = true;
        break;
      }
    }
    std::vector<bufferedFrame> batch;
    if (found) {
      batch.assign(buffer_.begin() + static_cast<std::ptrdiff_t>(from), buffer_.end());
    } else if (firstPass) {
      for (std::size_t i = head_; i < buffer_.size(); ++i)
        if (buffer_[i].seq > last) batch.push_back(buffer_[i]);
    } else {
      batch.assign(buffer_.begin() + static_cast<std::ptrdiff_t>(head_), buffer_.end());
    }
    firstPass = false;
    if (batch.empty()) {
      // A session closed during the replay gets no sender, but the client has
      // still received every chunk numbered before the end (its final output
      // among them); a closed session numbers nothing more, so this ends.
      if (!closed_) sender_ = std::move(sender);
      co_return;
    }
    last = batch.back().seq;
    for (const auto& frame : batch) co_await sender->sendFrame(encodeOutput(ID, frame.seq, *frame.payload));
  }
}

void Session::Detach(const SessionSender& sender) {
  if (closed_) return;
  // A connection whose end is noticed late must not cut off the client that
  // has re-attached meanwhile, nor start the countdown on a session in use.
  if (!sender || sender_ != sender) return;
  sender_ = nullptr;
  if (graceTimer_) graceTimer_->cancel();
  auto period = gracePeriod_;
  if (period <= std::chrono::steady_clock::duration::zero()) period = kDefaultGracePeriod;
  auto timer = std::make_shared<asio::steady_timer>(ioContext(), period);
  graceTimer_ = timer;
  timer->async_wait([self = shared_from_this(), timer](boost::system::error_code ec) {
    // A timer stopped after it had already fired is no longer the session's
    // timer: only the one still armed closes the session.
    if (ec || self->graceTimer_ != timer) return;
    self->Close();
  });
}

asio::awaitable<void> Session::deliverChunk(ChunkBytes chunk) {
  // Numbering, buffering and reading the sender happen without suspending,
  // so an Attach replay pass sees either all of it or none of it.
  const std::uint32_t seq = ++seq_;
  bufferBytes_ += static_cast<std::int64_t>(chunk->size());
  buffer_.push_back(bufferedFrame{seq, chunk});
  trimLocked();
  SessionSender sender = sender_;
  if (sender && !closed_) co_await sender->sendFrame(encodeOutput(ID, seq, *chunk));
}

asio::awaitable<void> Session::ReadLoop() {
  auto self = shared_from_this();
  std::vector<std::uint8_t> buffer(kReadSize);
  for (;;) {
    PtyRead r = co_await pty_->read(buffer);
    if (r.count > 0) {
      auto chunk = std::make_shared<const Bytes>(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(r.count));
      // Bells are looked for only when there is somewhere to report them;
      // the push runs on its own task, never holding up the output.
      if (bellNotifier* notifier = currentBellNotifier()) {
        BellScan scan = scanBells(bellState_, *chunk);
        bellState_ = scan.State;
        if (scan.Count > 0) notifier->trigger(Name);
      }
      co_await deliverChunk(std::move(chunk));
    }
    if (!r.ended) continue;
    if (r.error) logger::print("pty read: " + r.error->message());
    break;
  }
  std::optional<std::int32_t> code = co_await pty_->wait();
  waited_ = true;
  auto onExit = onExit_;
  if (onExit) co_await onExit(code.value_or(0));
  Close();
}

asio::awaitable<Result<>> Session::Write(Bytes data) {
  auto self = shared_from_this();
  WriteQueue& queue = *writes_;
  if (queue.busy) {
    auto turn = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                     asio::steady_timer::time_point::max());
    queue.waiting.push_back(turn);
    co_await turn->async_wait(kTuple);  // cancelled when it is this write's turn
  } else {
    queue.busy = true;
  }
  Result<> result = co_await pty_->write(data);
  if (queue.waiting.empty()) {
    queue.busy = false;
  } else {
    queue.waiting.front()->cancel();
    queue.waiting.pop_front();
  }
  co_return result;
}

Result<> Session::Resize(std::int64_t cols, std::int64_t rows) {
  if (cols < 1 || rows < 1) return {};
  return pty_->resize(static_cast<int>(clampDim(cols)), static_cast<int>(clampDim(rows)));
}

void Session::SetOnExit(std::function<asio::awaitable<void>(std::int32_t)> onExit) { onExit_ = std::move(onExit); }

void Session::Close() {
  if (closed_) return;
  auto self = weak_from_this().lock();  // Remove below may drop the last other owner
  closed_ = true;
  if (graceTimer_) {
    graceTimer_->cancel();
    graceTimer_ = nullptr;
  }
  if (!waited_) pty_->kill();
  pty_->close();
  registry.Remove(ID);
}

void Session::trimLocked() {
  bool dropped = false;
  while (bufferBytes_ > kBufferLimit && frameCount() > 1) {
    bufferBytes_ -= static_cast<std::int64_t>(buffer_[head_].payload->size());
    buffer_[head_] = bufferedFrame{};
    ++head_;
    dropped = true;
  }
  if (dropped && frameCount() > 0 && buffer_.capacity() > 4 * frameCount()) {
    std::vector<bufferedFrame> compact;
    compact.reserve(frameCount());
    std::move(buffer_.begin() + static_cast<std::ptrdiff_t>(head_), buffer_.end(), std::back_inserter(compact));
    buffer_.swap(compact);
    head_ = 0;
  }
}

void SessionRegistry::Add(std::shared_ptr<Session> session) {
  const std::uint32_t id = session->ID;
  sessions_[id] = std::move(session);
}

std::shared_ptr<Session> SessionRegistry::Get(std::uint32_t id) {
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

void SessionRegistry::Remove(std::uint32_t id) {
  // Destroy the session (if this was its last owner) after the map is consistent again.
  std::shared_ptr<Session> removed;
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return;
  removed = std::move(it->second);
  sessions_.erase(it);
}

std::uint32_t nextSessionID() {
  static std::atomic<std::uint32_t> counter{0};
  return counter.fetch_add(1) + 1;
}

std::int64_t clampDim(std::int64_t v) { return v > 1000 ? 1000 : v; }

std::vector<std::string> resolveDefaultShell(std::string_view shell) {
  if (!shell.empty()) return {std::string(shell)};
  return {defaultShellProgram()};
}

Result<std::shared_ptr<Session>> openSession(std::int64_t cols, std::int64_t rows, std::string_view cwd,
                                             std::string_view shell) {
  return openCommandSession(cols, rows, cwd, resolveDefaultShell(shell));
}

Result<std::shared_ptr<Session>> openCommandSession(std::int64_t cols, std::int64_t rows, std::string_view cwd,
                                                    const std::vector<std::string>& program) {
  if (program.empty() || program.front().empty()) {
    return fail(Error("invalid argument", std::make_error_code(std::errc::invalid_argument)));
  }
  auto pty = openPty(ioContext().get_executor());
  if (!pty) return fail(pty.error());
  if (cols > 0 && rows > 0) {
    (void)(*pty)->resize(static_cast<int>(clampDim(cols)), static_cast<int>(clampDim(rows)));
  }
  if (auto started = (*pty)->start(program, cwd); !started) {
    (*pty)->close();
    return fail(started.error());
  }
  return std::make_shared<Session>(nextSessionID(), std::move(*pty));
}

}  // namespace tarnwick
