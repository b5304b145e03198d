// A terminal session: one program running in a pseudo terminal, its numbered
// output chunks, the replay buffer that lets a client come back and receive
// exactly what it missed, the one connection currently receiving output, the
// grace timer that ends a session nobody re-attaches to, and the exit report.
// Also the process-wide registry of running sessions and the launch of
// programs and shells.
//
// Everything here runs on the one io thread (support/runtime.hpp): that rule
// takes the place of a session lock. The read loop numbers, buffers and reads
// the installed sender without suspending in between, and no session state is
// held across an await that another task could observe half-changed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/bytes.hpp"
#include "support/error.hpp"
#include "support/runtime.hpp"
#include "support/serial_queue.hpp"

namespace tarnwick {

class Pty;

// Where a session's output frames go: one per connection. The send completes
// once the sender has taken the frame: written, failed, or queued within the
// sender's bounded window of unwritten output; the session never learns
// which. Awaiting it gives the session's output the connection's back-pressure.
class FrameSender {
 public:
  virtual ~FrameSender() = default;
  virtual asio::awaitable<void> sendFrame(Bytes frame) = 0;
};
using SessionSender = std::shared_ptr<FrameSender>;

// Bytes of one output chunk, shared by the replay buffer and the live send.
using ChunkBytes = std::shared_ptr<const Bytes>;

struct bufferedFrame {
  std::uint32_t seq = 0;
  ChunkBytes payload;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  static constexpr std::size_t kReadSize = 4096;
  static constexpr std::int64_t kBufferLimit = 1048576;
  static constexpr std::chrono::seconds kDefaultGracePeriod{60};
  // Input waiting for the program (queued and not yet written) is held to
  // this many bytes: twice the largest message a client may send.
  static constexpr std::size_t kInputBacklogLimit = 2 << 20;

  Session(std::uint32_t id, std::unique_ptr<Pty> pty);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::uint32_t ID;
  std::string Name;  // tmux session name; empty for shells

  // Replays every buffered chunk newer than lastSeqAcked through sender, in
  // order, then installs sender for the live stream. A null sender changes
  // nothing; a closed session installs nothing.
  asio::awaitable<void> Attach(SessionSender sender, std::uint32_t lastSeqAcked);
  // Acts only when sender is the one installed: clears it and (re)arms the
  // grace timer. A connection that detaches late never cuts off a newer one.
  void Detach(const SessionSender& sender);
  // Reads the program's output until it ends, then reports the exit code and
  // closes the session. Started once, after the first Attach.
  asio::awaitable<void> ReadLoop();
  // Input for the program. Every write joins one line per session, so input
  // from any number of connections reaches the program whole and in the
  // order it was given, and one session-owned writer feeds it to the
  // terminal: nobody who queues input waits for a program that does not
  // read. Both fail at once, writing nothing, when the session is closed or
  // when the input waiting would exceed kInputBacklogLimit (an error whose
  // code is std::errc::no_buffer_space).
  //
  // queueInput returns once the bytes are queued; the terminal's write
  // errors are not reported (as typing into a closed terminal).
  Result<> queueInput(Bytes data);
  // Write returns once the bytes are written, with the terminal's error.
  asio::awaitable<Result<>> Write(Bytes data);
  // Bytes of input queued or being written.
  std::size_t inputBacklog() const { return inputBacklog_; }
  // Sizes below 1 do nothing; sizes above 1000 become 1000.
  Result<> Resize(std::int64_t cols, std::int64_t rows);
  void SetOnExit(std::function<asio::awaitable<void>(std::int32_t code)> onExit);
  // Idempotent: terminates the program unless it has been reaped, closes the
  // pseudo terminal and removes the session from the registry.
  void Close();

  // How long a detached session survives; 60 seconds unless changed (tests).
  void setGracePeriod(std::chrono::steady_clock::duration period) { gracePeriod_ = period; }

  // Introspection for tests and benchmarks.
  std::uint32_t lastSeq() const { return seq_; }
  std::int64_t bufferedBytes() const { return bufferBytes_; }
  std::vector<bufferedFrame> bufferedFrames() const;
  std::size_t bufferCapacity() const { return buffer_.capacity(); }
  bool isClosed() const { return closed_; }
  bool hasSender() const { return sender_ != nullptr; }
  bool graceTimerArmed() const { return graceTimer_ != nullptr; }
  std::uint8_t bellState() const { return bellState_; }

  // Numbers, buffers and (when attached) sends one chunk: the read loop's
  // step for each read. Exposed so tests can drive the buffer without a program.
  asio::awaitable<void> deliverChunk(ChunkBytes chunk);
  // Sets the number of the most recent chunk (tests of the counter's wrap).
  void setLastSeqForTesting(std::uint32_t seq) { seq_ = seq; }

 private:
  void trimLocked();
  std::size_t frameCount() const { return buffer_.size() - head_; }

  std::unique_ptr<Pty> pty_;
  std::chrono::steady_clock::duration gracePeriod_ = kDefaultGracePeriod;

  std::uint32_t seq_ = 0;
  std::uint8_t bellState_ = 0;  // the bell scanner's state between chunks
  std::int64_t bufferBytes_ = 0;
  // Replay buffer, oldest first from head_; frames before head_ have been
  // dropped and their slots are reclaimed by the compaction in trimLocked.
  std::vector<bufferedFrame> buffer_;
  std::size_t head_ = 0;
  SessionSender sender_;
  bool closed_ = false;
  bool waited_ = false;
  std::shared_ptr<asio::steady_timer> graceTimer_;
  std::function<asio::awaitable<void>(std::int32_t)> onExit_;

  struct PendingInput {
    Bytes data;
    Result<>* outcome = nullptr;  // Write's result, when someone waits for it
  };
  Result<> admitInput(std::size_t size);
  asio::awaitable<void> writeInput(PendingInput& input);

  SerialQueue<PendingInput> input_;
  std::size_t inputBacklog_ = 0;
};

// The process-wide lookup of running sessions by identifier. It neither
// starts nor closes sessions.
class SessionRegistry {
 public:
  void Add(std::shared_ptr<Session> session);
  std::shared_ptr<Session> Get(std::uint32_t id);
  void Remove(std::uint32_t id);

 private:
  std::map<std::uint32_t, std::shared_ptr<Session>> sessions_;
};

extern SessionRegistry registry;

// The next session identifier: 1, 2, ... wrapping after 4294967295 to 0.
std::uint32_t nextSessionID();

// A positive dimension limited to at most 1000.
std::int64_t clampDim(std::int64_t v);

// The program to run for a shell setting: the setting itself when not empty,
// otherwise the platform's default shell. Always exactly one element. Looking
// up the default (the password database) runs off the io thread.
asio::awaitable<std::vector<std::string>> resolveDefaultShell(std::string shell);

// Starts the default shell (or shell) in a new pseudo terminal. The session is
// started but not registered and nothing reads it yet.
asio::awaitable<Result<std::shared_ptr<Session>>> openSession(std::int64_t cols, std::int64_t rows,
                                                              std::string cwd, std::string shell);
// Starts program[0] with the remaining arguments; the start (which waits
// until the program runs or fails to) happens off the io thread. "invalid
// argument" for an empty program; a NUL byte inside the program, an argument
// or cwd is refused rather than cut off; pseudo terminal and start errors are
// passed through.
asio::awaitable<Result<std::shared_ptr<Session>>> openCommandSession(std::int64_t cols, std::int64_t rows,
                                                                     std::string cwd,
                                                                     std::vector<std::string> program);

}  // namespace tarnwick
