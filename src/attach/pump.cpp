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
// waiters are woken and standard input's pending read ends.
struct PumpState {
  PumpState(std::shared_ptr<CancelScope> parent, std::shared_ptr<WebSocketConnection> c, std::uint32_t id)
      : scope(CancelScope::make(parent)),
        conn(std::move(c)),
        sessionID(id),
        queue(ioContext().get_executor(), kWriteQueueSlots),
        input(platform::openStdinReader(ioContext().get_executor())),
        output(platform::openStdoutWriter(ioContext().get_executor())),
        outputChanged(ioContext(), asio::steady_timer::time_point::max()) {}

  std::shared_ptr<CancelScope> scope;
  std::shared_ptr<WebSocketConnection> conn;
  std::uint32_t sessionID;
  WriteQueue queue;
  std::shared_ptr<platform::InputReader> input;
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
      state->scope->cancel();
      co_return;
    }
  }
}

// The only reader of standard input; it alone owns the escape watcher.
asio::awaitable<void> inputTask(std::shared_ptr<PumpState> state) {
  escapeWatcher watcher = newEscapeWatcher();
  std::vector<std::uint8_t> buffer(kInputBufferSize);
  for (;;) {
    platform::InputRead got = co_await state->input->read(buffer);
    if (state->scope->cancelled()) co_return;
    if (got.Count > 0) {
      auto outcome = watcher.process(asText(ByteView(buffer.data(), got.Count)));
      if (!outcome.Send.empty()) {
        WriteAction action{MessageKind::Binary, toText(encodeInput(state->sessionID, asBytes(outcome.Send))),
                           kInputWriteLimit};
        auto [ec] = co_await state->queue.async_send(boost::system::error_code{}, std::move(action), kTuple);
        if (ec || state->scope->cancelled()) co_return;
      }
      if (outcome.Escaped) {
        // The input typed before the escape still goes out first. (Named:
        // see runtime.hpp on GCC 12.)
        WriteAction leave;
        leave.Leave = true;
        auto [ec] = co_await state->queue.async_send(boost::system::error_code{}, std::move(leave), kTuple);
        if (ec) state->scope->cancel();
        co_return;
      }
    }
    if (got.End) {
      if (got.Failure) writeText(stderr, "\r\nstdin read: " + got.Failure->message() + "\r\n");
      state->scope->cancel();
      co_return;
    }
  }
}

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

asio::awaitable<Result<>> pumpSession(std::shared_ptr<CancelScope> scope, std::shared_ptr<WebSocketConnection> conn,
                                      std::uint32_t sessionID) {
  auto state = std::make_shared<PumpState>(scope, conn, sessionID);
  state->scope->onCancel([raw = state.get()] {
    raw->conn->drop();
    raw->queue.cancel();
    raw->input->close();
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
  asio::co_spawn(ioContext(), inputTask(state), LogFailure("attach input"));

  for (;;) {
    auto got = co_await conn->read();
    // Whatever ends the pump from here, the output that came before it is
    // on the terminal first.
    if (!got || got->Kind == MessageKind::Text) {
      co_await settleOutput(state);
      if (state->outputFailure) co_return fail(state->outputFailure->wrap("stdout"));
    }
    if (!got) {
      if (state->scope->cancelled()) co_return Result<>{};
      auto status = conn->peerCloseStatus();
      if (status && (*status == kCloseNormal || *status == kCloseGoingAway)) co_return Result<>{};
      if (status) co_return fail(Error("closed by the peer with status " + std::to_string(*status)).wrap("ws read"));
      co_return fail(got.error().wrap("ws read"));
    }
    if (got->Kind == MessageKind::Text) {
      auto envelope = decodeServerMessage(got->Data);
      if (!envelope) continue;
      if (envelope->Type == kTypeExit) co_return Result<>{};
      if (envelope->Type == kTypeError) {
        co_return fail("agent: " + decodePayload<ServerErrorPayload>(envelope->Payload).Message);
      }
      continue;
    }
    DecodedOutput frame = decodeOutput(asBytes(got->Data));
    if (!frame.IsOutput || frame.SessionID != sessionID || frame.Data.empty()) continue;
    if (auto shown = co_await show(state, frame.Data); !shown) co_return fail(shown.error().wrap("stdout"));
  }
}

}  // namespace tarnwick
