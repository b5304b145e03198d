// Running programs from tests (above all the real tarnwick executable) and
// capturing what they write. Every wait is bounded; a process still running
// when its handle goes away is killed and reaped.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::testing {

struct ProcessOptions {
  // Changes to the inherited environment: a value sets the variable, nullopt
  // removes it.
  std::vector<std::pair<std::string, std::optional<std::string>>> Env;
  // Written to standard input, which is then closed (runProcess), or kept
  // open for writeStdin (ChildProcess).
  std::string Stdin;
  std::filesystem::path WorkDir;  // empty: the test's own
  std::chrono::milliseconds Timeout{30000};
};

struct ProcessResult {
  std::string Stdout;
  std::string Stderr;
  int ExitCode = -1;   // -1 when ended by a signal or still running
  int Signal = 0;      // the signal that ended it, 0 when it exited
  bool TimedOut = false;  // it was killed because the time limit passed
};

enum class Stream { Stdout, Stderr };

class ChildProcess {
 public:
  // Starts argv[0] (looked up on PATH when it has no slash). Throws when the
  // process cannot be started.
  ChildProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int pid() const { return pid_; }

  // Reads output until text appears on the stream, the stream ends or the
  // time is up; true when the text was seen.
  bool waitForOutput(Stream stream, std::string_view text, std::chrono::milliseconds timeout);
  // Everything read so far.
  const std::string& stdoutText() const { return out_; }
  const std::string& stderrText() const { return err_; }

  void writeStdin(std::string_view bytes);
  void closeStdin();

  // This side's ends of the standard input and output pipes (non-blocking;
  // -1 once closed), for a caller that reads and writes them itself rather
  // than through writeStdin and waitForOutput. They stay owned here.
  int stdinFd() const { return stdinFd_; }
  int stdoutFd() const { return stdoutFd_; }

  // Sends a signal (POSIX signal number).
  void signal(int signo);

  // Reads both streams to their end and waits for the exit, killing the
  // process when the time is up.
  ProcessResult wait(std::chrono::milliseconds timeout);
  // SIGTERM, a short grace, then SIGKILL; then as wait.
  ProcessResult terminate(std::chrono::milliseconds grace = std::chrono::milliseconds(5000));

 private:
  void pump(std::chrono::steady_clock::time_point deadline, Stream* until, std::string_view text);
  bool reap(bool block);

  int pid_ = -1;
  int stdinFd_ = -1, stdoutFd_ = -1, stderrFd_ = -1;
  std::string pendingStdin_;
  bool closeStdinWhenWritten_ = false;
  std::string out_, err_;
  bool exited_ = false;
  int status_ = 0;
};

// Runs a program to its end with the options' input and time limit.
ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// Runs the tarnwick executable built alongside the tests with these
// arguments.
ProcessResult runTarnwick(const std::vector<std::string>& args, const ProcessOptions& options = {});

// The path of the tarnwick executable built alongside the tests.
std::string tarnwickBinary();

}  // namespace tarnwick::testing
