#include "session/session.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>

#include "platform/process.hpp"
#include "platform/pty.hpp"
#include "protocol/protocol.hpp"
#include "session/bell.hpp"
#include "support/format.hpp"
#include "support/logger.hpp"

namespace tarnwick {

SessionRegistry registry;

Session::Session(std::uint32_t id, std::unique_ptr<Pty> pty)
    : ID(id),
      pty_(std::move(pty)),
      input_(ioContext().get_executor(), [this](PendingInput& input) { return writeInput(input); }) {}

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

namespace {

// Where every session on this thread reads its terminal's output into: a
// terminal writes a read's bytes only as the read completes (pty.hpp), and
// the read loop copies them into their chunk before it suspends again, so
// one buffer serves them all and an idle session holds none of its own.
std::span<std::uint8_t> readStagingBuffer() {
  thread_local std::vector<std::uint8_t> buffer(Session::kReadSize);
  return buffer;
}

}  // namespace

asio::awaitable<void> Session::ReadLoop() {
  auto self = shared_from_this();
  for (;;) {
    const std::span<std::uint8_t> buffer = readStagingBuffer();
    PtyRead r = co_await pty_->read(buffer);
    if (r.count > 0) {
      auto chunk = std::make_shared<const Bytes>(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(r.count));
      // Bells are looked for only when there is somewhere to report them;
      // the push runs on its own task, never holding up the output.
      if (BellReporter* notifier = currentBellNotifier()) {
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

Result<> Session::admitInput(std::size_t size) {
  // A closed session's terminal is closed: the same answer as writing to it.
  if (closed_) return fail(Error::fromErrno(EBADF, "write"));
  if (size > kInputBacklogLimit - inputBacklog_) {
    return fail(Error("session input backlog full", std::make_error_code(std::errc::no_buffer_space)));
  }
  inputBacklog_ += size;
  return {};
}

Result<> Session::queueInput(Bytes data) {
  if (auto admitted = admitInput(data.size()); !admitted) return admitted;
  // With nothing ahead of it, input (typically a keystroke) goes to the
  // terminal at once; only what the terminal does not take waits in line.
  if (!input_.busy() && input_.waiting() == 0) {
    const std::size_t taken = pty_->tryWrite(data);
    inputBacklog_ -= std::min(inputBacklog_, taken);
    if (taken == data.size()) return {};
    data.erase(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(taken));
  }
  input_.post(PendingInput{std::move(data), nullptr}, shared_from_this());
  return {};
}

asio::awaitable<Result<>> Session::Write(Bytes data) {
  auto self = shared_from_this();
  if (auto admitted = admitInput(data.size()); !admitted) co_return admitted;
  // Stays the closed terminal's answer when Close discards the input.
  Result<> outcome = fail(Error::fromErrno(EBADF, "write"));
  PendingInput input{std::move(data), &outcome};  // named: see runtime.hpp on GCC 12
  co_await input_.run(std::move(input), self);
  co_return outcome;
}

asio::awaitable<void> Session::writeInput(PendingInput& input) {
  Result<> written = co_await pty_->write(input.data);
  inputBacklog_ -= std::min(inputBacklog_, input.data.size());
  if (input.outcome) *input.outcome = std::move(written);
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
  // Input still waiting will never be read; the write in progress fails
  // once the terminal is closed.
  input_.close();
  inputBacklog_ = 0;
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

asio::awaitable<std::vector<std::string>> resolveDefaultShell(std::string shell) {
  std::vector<std::string> program;
  if (!shell.empty()) {
    program.push_back(std::move(shell));
    co_return program;
  }
  std::string (*lookup)() = &defaultShellProgram;
  std::string found = co_await runBlocking(lookup);
  program.push_back(std::move(found));
  co_return program;
}

asio::awaitable<Result<std::shared_ptr<Session>>> openSession(std::int64_t cols, std::int64_t rows, std::string cwd,
                                                              std::string shell) {
  std::vector<std::string> program = co_await resolveDefaultShell(std::move(shell));
  auto session = co_await openCommandSession(cols, rows, std::move(cwd), std::move(program));
  co_return session;
}

asio::awaitable<Result<std::shared_ptr<Session>>> openCommandSession(std::int64_t cols, std::int64_t rows,
                                                                     std::string cwd,
                                                                     std::vector<std::string> program) {
  if (program.empty() || program.front().empty()) {
    co_return fail(Error("invalid argument", std::make_error_code(std::errc::invalid_argument)));
  }
  // The system takes these as C strings: a NUL would silently cut them short
  // and start something other than what was asked for.
  auto hasNul = [](std::string_view text) { return text.find('\0') != std::string_view::npos; };
  for (const auto& arg : program) {
    if (hasNul(arg)) co_return fail(Error::fromErrno(EINVAL, "start " + quote(program.front())));
  }
  if (hasNul(cwd)) co_return fail(Error::fromErrno(EINVAL, "chdir " + quote(cwd)));

  auto opened = openPty(ioContext().get_executor());
  if (!opened) co_return fail(opened.error());
  std::unique_ptr<Pty> pty = std::move(*opened);
  if (cols > 0 && rows > 0) {
    (void)pty->resize(static_cast<int>(clampDim(cols)), static_cast<int>(clampDim(rows)));
  }
  // Starting waits until the program runs (or reports why it cannot), which
  // takes as long as the system needs: not on the io thread. Nobody else
  // knows this terminal yet.
  Pty& terminal = *pty;
  auto start = [&terminal, &program, &cwd] { return terminal.start(program, cwd); };
  Result<> started = co_await runBlocking(start);
  if (!started) {
    pty->close();
    co_return fail(started.error());
  }
  co_return std::make_shared<Session>(nextSessionID(), std::move(pty));
}

}  // namespace tarnwick
