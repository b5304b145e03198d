#include "attach/pump.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "attach/escape.hpp"
#include "platform/console.hpp"
#include "protocol/protocol.hpp"
#include "support/output.hpp"
#include "support/runtime.hpp"

namespace tarnwick {
namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kInputBufferSize = 4096;

struct WriteAction {
  MessageKind Kind = MessageKind::Binary;
  std::string Data;
  std::chrono::steady_clock::duration Limit{};
  bool Leave = false;  // sends nothing: ends the pump once what was queued before it is written
};

using WriteQueue = asio::experimental::channel<void(boost::system::error_code, WriteAction)>;

// What the pump's tasks share. Cancelling the pump scope ends them all: the
// connection is dropped (the reader's pending read fails), the queue's
// waiters are woken and the terminal writer is closed.
struct PumpState {
  PumpState(std::shared_ptr<CancelScope> parent, std::shared_ptr<WebSocketConnection> c, std::uint32_t id)
      : scope(CancelScope::make(parent)),
        conn(std::move(c)),
        sessionID(id),
        queue(ioContext().get_executor(), kWriteQueueSlots),
        output(platform::openStdoutWriter(ioContext().get_executor())),
        outputChanged(ioContext(), asio::steady_timer::time_point::max()) {}

  std::shared_ptr<CancelScope> scope;
  std::shared_ptr<WebSocketConnection> conn;
  std::uint32_t sessionID;
  WriteQueue queue;
  // Output for the terminal. While one write waits for the terminal, what
  // arrives is gathered and goes in the next write, so the connection is
  // read on meanwhile. Without an output writer, output is written in place.
  std::unique_ptr<platform::OutputWriter> output;
  std::string pending;   // gathered, not yet being written
  std::string batch;     // being written (kept, as pending is, with its room)
  bool writing = false;  // outputTask runs
  std::optional<Error> outputFailure;
  asio::steady_timer outputChanged;  // never expires: cancelled when a write ends
};

std::string toText(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The only sender on the connection.
asio::awaitable<void> writerTask(std::shared_ptr<PumpState> state) {
  for (;;) {
    auto [ec, action] = co_await state->queue.async_receive(kTuple);
    // Once cancelled, what is still queued cannot be sent: the connection
    // is gone.
    if (ec || state->scope->cancelled()) co_return;
    if (action.Leave) {
      state->scope->cancel();
      co_return;
    }
    auto written = co_await state->conn->write(action.Kind, asBytes(action.Data), action.Limit);
    if (!written) {
      // The link is broken: the reader's pending read fails and tells, once
      // the output that came before is on the terminal.
      state->conn->drop();
      co_return;
    }
  }
}

class KeyboardImpl : public Keyboard {
 public:
  KeyboardImpl() : input_(platform::openStdinReader(ioContext().get_executor())) {}

  End end() const override { return end_; }

  void linkDown(std::shared_ptr<CancelScope> outage) override {
    pump_.reset();
    noticeShown_ = false;
    outage_ = std::move(outage);
    if (end_ != End::None) outage_->cancel();
  }

  void close() override {
    closed_ = true;
    input_->close();
  }

  void feed(const std::shared_ptr<PumpState>& pump) {
    pump_ = pump;
    outage_.reset();
  }

  // The only reader of standard input; it alone owns the escape watcher.
  static asio::awaitable<void> run(std::shared_ptr<KeyboardImpl> self) {
    escapeWatcher watcher = newEscapeWatcher();
    std::vector<std::uint8_t> buffer(kInputBufferSize);
    for (;;) {
      platform::InputRead got = co_await self->input_->read(buffer);
      if (self->closed_) co_return;
      if (got.Count > 0) {
        auto outcome = watcher.process(asText(ByteView(buffer.data(), got.Count)));
        if (!outcome.Send.empty()) co_await self->forward(std::move(outcome.Send));
        if (outcome.Escaped) {
          self->end_ = End::Left;
          co_await self->leave();
          co_return;
        }
      }
      if (got.End) {
        if (got.Failure) writeText(stderr, "\r\nstdin read: " + got.Failure->message() + "\r\n");
        self->end_ = End::InputEnded;
        if (auto pump = self->pump_.lock()) pump->scope->cancel();
        if (self->outage_) self->outage_->cancel();
        co_return;
      }
    }
  }

 private:
  // To the pump of the link in use, waiting for room; with no link up the
  // bytes are dropped: a shell that cannot be seen gets no blind input.
  asio::awaitable<void> forward(std::string typed) {
    auto pump = pump_.lock();
    if (!pump || pump->scope->cancelled()) {
      if (!noticeShown_) {
        noticeShown_ = true;
        writeText(stderr, "\r\n" + std::string(kKeysDropped) + "\r\n");
      }
      co_return;
    }
    WriteAction action{MessageKind::Binary, toText(encodeInput(pump->sessionID, asBytes(typed))), kInputWriteLimit};
    // A pump that ends meanwhile takes these bytes with its link.
    (void)co_await pump->queue.async_send(boost::system::error_code{}, std::move(action), kTuple);
  }

  // The input typed before the escape still goes out first. (Named: see
  // runtime.hpp on GCC 12.)
  asio::awaitable<void> leave() {
    if (auto pump = pump_.lock(); pump && !pump->scope->cancelled()) {
      WriteAction leave;
      leave.Leave = true;
      auto [ec] = co_await pump->queue.async_send(boost::system::error_code{}, std::move(leave), kTuple);
      if (ec) pump->scope->cancel();
    }
    if (outage_) outage_->cancel();
  }

  std::shared_ptr<platform::InputReader> input_;
  End end_ = End::None;
  bool closed_ = false;
  std::weak_ptr<PumpState> pump_;
  std::shared_ptr<CancelScope> outage_;
  bool noticeShown_ = false;
};

// The only writer of the terminal while it runs; it ends when nothing is
// left to write.
asio::awaitable<void> outputTask(std::shared_ptr<PumpState> state) {
  while (!state->pending.empty() && !state->scope->cancelled()) {
    state->batch.clear();
    state->batch.swap(state->pending);
    auto written = co_await state->output->write(asBytes(state->batch));
    if (!written) {
      // Cancelling the pump closes the writer and so cuts this write short:
      // that is no failure of the terminal, and the end already chosen (the
      // user's leave, the end of input, the agent's exit) stands.
      if (!state->scope->cancelled()) state->outputFailure = written.error();
      break;
    }
    state->outputChanged.cancel();  // room again
  }
  state->writing = false;
  state->outputChanged.cancel();
}

// Shows output: written at once as far as the terminal takes it, the rest
// gathered behind the write in progress (waiting while kOutputBacklog
// bytes are gathered already).
asio::awaitable<Result<>> show(const std::shared_ptr<PumpState>& state, ByteView data) {
  if (!state->output) co_return platform::writeStdout(data);
  while (state->pending.size() >= kOutputBacklog && !state->outputFailure && !state->scope->cancelled()) {
    co_await state->outputChanged.async_wait(kTuple);
  }
  if (state->outputFailure) co_return fail(*state->outputFailure);
  if (!state->writing) {
    // Nothing ahead of it: what the terminal takes now is written now.
    const std::size_t taken = state->output->tryWrite(data);
    if (taken == data.size()) co_return Result<>{};
    data = data.subspan(taken);
  }
  state->pending.append(asText(data));
  if (!state->writing) {
    state->writing = true;
    asio::co_spawn(ioContext(), outputTask(state), LogFailure("attach output"));
  }
  co_return Result<>{};
}

// Waits until the output shown so far has been written (or writing it
// failed, or the pump was cancelled).
asio::awaitable<void> settleOutput(const std::shared_ptr<PumpState>& state) {
  while (state->writing && !state->scope->cancelled()) co_await state->outputChanged.async_wait(kTuple);
}

asio::awaitable<void> resizeTask(std::shared_ptr<CancelScope> scope, std::function<void(int, int)> onResize) {
  platform::TerminalSize last;
  if (auto size = platform::terminalSize()) {
    last = *size;
    onResize(last.Cols, last.Rows);
  }
  asio::steady_timer ticker(ioContext());
  CancelScope::Hook hook(scope, [&ticker] { ticker.cancel(); });
  auto next = std::chrono::steady_clock::now();
  while (!scope->cancelled()) {
    next += kResizePollInterval;
    ticker.expires_at(next);
    auto [ec] = co_await ticker.async_wait(kTuple);
    if (ec || scope->cancelled()) co_return;
    auto size = platform::terminalSize();
    if (!size || *size == last) continue;
    last = *size;
    onResize(last.Cols, last.Rows);
  }
}

}  // namespace

void startResizeWatcher(std::shared_ptr<CancelScope> scope, std::function<void(int cols, int rows)> onResize) {
  asio::co_spawn(ioContext(), resizeTask(std::move(scope), std::move(onResize)), LogFailure("resize watcher"));
}

std::shared_ptr<Keyboard> Keyboard::start() {
  auto keyboard = std::make_shared<KeyboardImpl>();
  asio::co_spawn(ioContext(), KeyboardImpl::run(keyboard), LogFailure("attach input"));
  return keyboard;
}

asio::awaitable<Result<PumpEnd>> pumpSession(std::shared_ptr<CancelScope> scope,
                                             std::shared_ptr<WebSocketConnection> conn, SessionPoint& point,
                                             std::shared_ptr<Keyboard> keyboard) {
  auto state = std::make_shared<PumpState>(scope, conn, point.ID);
  state->scope->onCancel([raw = state.get()] {
    raw->conn->drop();
    raw->queue.cancel();
    if (raw->output) raw->output->close();
    raw->outputChanged.cancel();
  });
  struct CancelOnReturn {
    std::shared_ptr<CancelScope> scope;
    ~CancelOnReturn() { scope->cancel(); }
  } cancelOnReturn{state->scope};

  asio::co_spawn(ioContext(), writerTask(state), LogFailure("attach writer"));
  std::weak_ptr<PumpState> weak = state;
  startResizeWatcher(state->scope, [weak](int cols, int rows) {
    auto s = weak.lock();
    if (!s) return;
    ResizePayload resize{s->sessionID, cols, rows};
    // Never waits: with the queue full the change is dropped.
    (void)s->queue.try_send(boost::system::error_code{},
                            WriteAction{MessageKind::Text, encodeClientMessage(kTypeResize, resize), kResizeWriteLimit});
  });
  auto& keys = static_cast<KeyboardImpl&>(*keyboard);
  keys.feed(state);
  // Typed before this link was up, the escape or the end of input still
  // ends the attach.
  if (keys.end() != Keyboard::End::None) state->scope->cancel();

  for (;;) {
    auto got = co_await conn->read();
    // Whatever ends the pump from here, the output that came before it is
    // on the terminal first.
    if (!got || got->Kind == MessageKind::Text) {
      co_await settleOutput(state);
      if (state->outputFailure) co_return fail(state->outputFailure->wrap("stdout"));
    }
    if (!got) {
      if (state->scope->cancelled()) {
        co_return PumpEnd{keys.end() == Keyboard::End::InputEnded ? PumpEnd::InputEnded : PumpEnd::Left, {}};
      }
      // Ended by this side on purpose (a message over the limit): the same
      // link again would end the same way.
      if (!conn->endReason().empty()) co_return fail(got.error().wrap("ws read"));
      auto status = conn->peerCloseStatus();
      if (status && (*status == kCloseNormal || *status == kCloseGoingAway)) co_return PumpEnd{};
      if (status) {
        co_return PumpEnd{PumpEnd::LinkLost,
                          Error("closed by the peer with status " + std::to_string(*status)).wrap("ws read")};
      }
      co_return PumpEnd{PumpEnd::LinkLost, got.error().wrap("ws read")};
    }
    if (got->Kind == MessageKind::Text) {
      auto envelope = decodeServerMessage(got->Data);
      if (!envelope) continue;
      if (envelope->Type == kTypeExit) co_return PumpEnd{PumpEnd::RemoteExit, {}};
      if (envelope->Type == kTypeError) {
        co_return fail("agent: " + decodePayload<ServerErrorPayload>(envelope->Payload).Message);
      }
      continue;
    }
    DecodedOutput frame = decodeOutput(asBytes(got->Data));
    if (!frame.IsOutput || frame.SessionID != point.ID) continue;
    if (!frame.Data.empty()) {
      if (auto shown = co_await show(state, frame.Data); !shown) co_return fail(shown.error().wrap("stdout"));
    }
    point.LastSeq = frame.Seq;
  }
}

}  // namespace tarnwick
