// The console the program was started from: whether a stream is a terminal,
// its size, raw mode for the attach client, and reads of standard input that
// leave the io thread free.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>

#include "support/bytes.hpp"
#include "support/error.hpp"

namespace tarnwick::platform {

// Whether stream (stdin, stdout or stderr) is an interactive terminal or
// console rather than a file or pipe.
bool isTerminal(std::FILE* stream);

// Makes standard output and error carry the program's bytes unchanged. POSIX
// streams already do; the Windows C runtime would otherwise turn every "\n"
// into "\r\n" (a console still starts a new line on a lone "\n"). On Windows
// it also sends writeText to a console stream through the console's UTF-16
// interface, as writeStdout does.
void writeStandardStreamsAsBytes();

struct TerminalSize {
  int Cols = 0;
  int Rows = 0;
  bool operator==(const TerminalSize&) const = default;
};

// The visible window of the terminal the user types in, in character cells
// (POSIX: the terminal on standard input; Windows: the window rectangle of
// the console screen buffer, not its scroll-back).
Result<TerminalSize> terminalSize();

// Standard input switched to raw mode: no echo, no line editing, control
// keys as bytes (Ctrl+C as 0x03). The saved mode is written back by
// restore() or the destructor, and also when the process is ended from
// outside meanwhile (POSIX: SIGTERM, SIGHUP, SIGINT and SIGQUIT restore the
// terminal, then end the process with the signal's usual status; Windows: a
// console close, logoff or shutdown event). While raw, a write to a closed
// standard output fails instead of ending the process (SIGPIPE ignored).
//
// Windows: standard input loses ENABLE_PROCESSED_INPUT, ENABLE_LINE_INPUT
// and ENABLE_ECHO_INPUT and gains ENABLE_VIRTUAL_TERMINAL_INPUT, so arrow
// and function keys arrive as the escape sequences a remote shell expects;
// a console standard output gains ENABLE_VIRTUAL_TERMINAL_PROCESSING so the
// remote program's escape sequences are interpreted rather than printed.
// Both modes are restored.
class RawMode {
 public:
  static Result<std::unique_ptr<RawMode>> enter();
  ~RawMode();
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;
  // Writes the saved mode back; later calls do nothing.
  void restore();

 private:
  RawMode() = default;
  bool active_ = false;
};

// Reads standard input once, blocking: up to buffer.size() bytes, 0 at end
// of input. Windows: a console's input arrives as UTF-8 whatever its input
// code page (an unpaired surrogate as U+FFFD).
Result<std::size_t> readStdin(std::span<std::uint8_t> buffer);

// Writes all of data to standard output, unbuffered and unchanged. Windows:
// a console shows data as UTF-8 whatever its output code page; a character
// split between two writes shows whole, invalid bytes show as U+FFFD.
Result<> writeStdout(ByteView data);

// One read of standard input as seen by a coroutine: Count bytes arrived;
// End at end of input; Failure when the read failed. Bytes that arrived with
// the end or failure are counted.
struct InputRead {
  std::size_t Count = 0;
  bool End = false;
  std::optional<Error> Failure;
};

// Reads of standard input that never hold the io thread while they wait
// for the user: a POSIX terminal, opened anew, is waited for by the io
// thread itself; anything else is read on a thread of its own. One read at
// a time. Closing (or destroying) the reader ends a pending read with End
// set; a reading thread never touches the io context afterwards.
class InputReader {
 public:
  virtual ~InputReader() = default;
  virtual boost::asio::awaitable<InputRead> read(std::span<std::uint8_t> buffer) = 0;
  virtual void close() = 0;
};

std::shared_ptr<InputReader> openStdinReader(boost::asio::any_io_executor executor);

// Standard output's terminal as seen by a coroutine: a write that has to
// wait for the terminal leaves the io thread free meanwhile. Null where
// standard output is not a terminal that can be written this way (then
// writeStdout, which waits in place).
class OutputWriter {
 public:
  virtual ~OutputWriter() = default;
  // Writes all of data, unchanged. One write at a time.
  virtual boost::asio::awaitable<Result<>> write(ByteView data) = 0;
  // Writes what the terminal takes at once, without waiting: how many bytes
  // that was (0 also when writing failed: a write() of the rest then says
  // why). Not while a write() is in progress.
  virtual std::size_t tryWrite(ByteView data) = 0;
  // Ends a write in progress (it fails).
  virtual void close() = 0;
};

std::unique_ptr<OutputWriter> openStdoutWriter(boost::asio::any_io_executor executor);

}  // namespace tarnwick::platform
