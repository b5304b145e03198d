// The pseudo terminal a session's program runs in: a terminal pair whose
// controlling side the agent reads and writes, and the one process started as
// the terminal's controlling process. Everything asynchronous completes on the
// executor the terminal was opened with; nothing here blocks that thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/bytes.hpp"
#include "support/error.hpp"

namespace tarnwick {

// One read: count bytes arrived. ended is set when no more output will come:
// at end of input error is empty; otherwise error says what failed. Bytes
// that arrived together with the end are counted. Input ends when the
// terminal is closed, when nothing holds it any more, and when the program
// has ended and the output it left in the terminal has been read, even if
// something it started still holds the terminal.
struct PtyRead {
  std::size_t count = 0;
  bool ended = false;
  std::optional<Error> error;
};

class Pty {
 public:
  virtual ~Pty() = default;

  // Starts argv[0] (searched on PATH when it has no directory part) with the
  // remaining arguments, in cwd when not empty, as the terminal's controlling
  // process. The environment is the agent's own, plus TERM=xterm-256color when
  // the agent has no TERM. A program that cannot be started or a working
  // directory that cannot be entered is an error here, never a process that
  // exits at once. Only one start per terminal.
  virtual Result<> start(const std::vector<std::string>& argv, std::string_view cwd) = 0;

  // One read of at most buffer.size() bytes. One read at a time. The buffer
  // is written only as the read completes, never while it waits, so readers
  // on one thread may share a buffer as long as each takes its bytes out
  // before it next suspends.
  virtual boost::asio::awaitable<PtyRead> read(std::span<std::uint8_t> buffer) = 0;
  // Writes all of data to the program's input; waits while the program does
  // not read. One write at a time.
  virtual boost::asio::awaitable<Result<>> write(ByteView data) = 0;
  // Writes what the terminal takes at once, without waiting, and returns
  // how many bytes that was (0 also when writing failed: a write() of the
  // rest then reports why). Not while a write() is in progress. A terminal
  // that cannot take input without waiting takes nothing here.
  virtual std::size_t tryWrite(ByteView) { return 0; }
  virtual Result<> resize(int cols, int rows) = 0;
  // Closes the terminal; a pending read ends with end of input, a pending write
  // with an error. What still runs on the terminal is hung up, as a closing
  // terminal does (POSIX: SIGHUP to what is left of the program's session;
  // Windows: the console ends what is attached to it). Idempotent.
  virtual void close() = 0;
  // Forcibly terminates the program (and its process group) unless it has
  // already been reaped. A program ended this way reports exit code 1.
  virtual void kill() = 0;
  // Waits for the program to end and reaps it: its exit code, 128 + the signal
  // number when a signal ended it, 1 when kill ended it; none when it was never
  // started or its state cannot be had. Later calls return the same answer.
  virtual boost::asio::awaitable<std::optional<std::int32_t>> wait() = 0;
  // The process identifier of the started program (0 before start).
  virtual std::int64_t pid() const = 0;
};

// Opens a terminal of 80 columns by 25 rows.
Result<std::unique_ptr<Pty>> openPty(boost::asio::any_io_executor executor);

}  // namespace tarnwick
