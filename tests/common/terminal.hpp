// A program under a real pseudo terminal, for tests and benchmarks that
// drive the attach client the way a user's terminal does. The terminal runs
// on a thread of its own; its output is collected as it arrives and every
// wait is bounded.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::testing {

class Terminal {
 public:
  // Starts argv under a new 80x25 terminal (the environment is this
  // process's own). Throws when it cannot be started.
  explicit Terminal(const std::vector<std::string>& argv);
  ~Terminal();  // closes the terminal (hanging up what still runs on it)
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Waits until the output holds text (searching from byte `from`); false
  // when the time ran out or the output ended without it.
  bool waitFor(std::string_view text, std::chrono::milliseconds timeout, std::size_t from = 0);
  // Waits until the output has ended (the program and all it started let
  // go of the terminal); false when the time ran out.
  bool waitForEnd(std::chrono::milliseconds timeout);
  // Everything written to the terminal so far (since keepTail: the kept
  // tail of it).
  std::string output() const;
  // How many bytes were written so far (since discardOutput): the offset
  // of the next byte, kept tail or not.
  std::size_t outputSize() const;
  // Forgets the output so far (later offsets count from here).
  void discardOutput();
  // From now on only about the last `bytes` (at least 4 KiB) of the output
  // are kept: waits still search all of it as it arrives, and a long output
  // costs neither memory nor copying (as in a real terminal's scroll-back).
  void keepTail(std::size_t bytes);

  // Types keys and returns how long it took until text appeared in the
  // output after them, both moments taken on the terminal's own thread (no
  // hand-over between threads is timed); nothing when the time ran out.
  std::optional<std::chrono::nanoseconds> echo(std::string_view keys, std::string_view text,
                                               std::chrono::milliseconds timeout);

  // Stops taking the program's output, as a terminal that is not read (a
  // paused or stuck window): once the terminal's buffer is full the
  // program's writes wait. resumeReading takes output again.
  void pauseReading();
  void resumeReading();

  // Types bytes (waits until they are written).
  void type(std::string_view bytes);
  void resize(int cols, int rows);
  // The program's process id.
  std::int64_t pid() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The text after "key=" up to the end of its line in output, or "" when it
// is not there.
std::string valueAfter(std::string_view output, std::string_view key);

}  // namespace tarnwick::testing
