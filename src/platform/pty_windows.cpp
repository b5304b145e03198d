// The pseudo terminal on Windows: a ConPTY pseudo console with its two pipes.
// Pipe reads and writes block, so each runs on a thread of this terminal's own
// and hands its result back to the io executor. The console's output pipe
// does not end when the program does (the console host holds it), so a third
// thread watches the program and closes the console when it ends: the host
// then flushes the last output and the pipe ends, which the session reads as
// end of output.
//
// Closing the console can block: before Windows 11 24H2, ClosePseudoConsole
// waits until every program attached to it has handled CTRL_CLOSE_EVENT. So
// neither close() nor the destructor closes it on the io thread: the third
// thread does, and the destructor hands the rest of the teardown (joining the
// threads, closing the handles) to a thread of its own. Each pipe handle is
// closed only by, or after, the one thread that uses it, so no call ever runs
// on a handle value that has meanwhile been closed and reused.
//
// The program runs in a job object that ends everything in it when the job
// is closed; kill() ends the whole job, so nothing the program started
// outlives it, detached or not.
#include "platform/pty.hpp"

// Asio's headers bring in the socket headers, which must precede windows.h.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/windows/object_handle.hpp>

#include "platform/process_windows.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "support/format.hpp"

namespace tarnwick {
namespace {

namespace asio = boost::asio;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Wakes one waiting coroutine on the io thread: the waiter parks on a timer
// that never expires, and signal() cancels it.
class Signal {
 public:
  explicit Signal(asio::any_io_executor ex) : timer_(ex, asio::steady_timer::time_point::max()) {}
  asio::awaitable<void> wait() {
    timer_.expires_at(asio::steady_timer::time_point::max());
    co_await timer_.async_wait(kTuple);
  }
  void signal() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

// What the io-side terminal shares with its threads; it outlives the
// terminal when the teardown is still running.
struct ConPtyCore {
  ConPtyCore(asio::any_io_executor ex, HPCON console, HANDLE input, HANDLE output)
      : executor(std::move(ex)), console(console), input(input), output(output),
        closeRequested(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

  ~ConPtyCore() {
    if (output != nullptr) ::CloseHandle(output);
    if (input != nullptr) ::CloseHandle(input);
    if (process != nullptr) ::CloseHandle(process);
    if (job != nullptr) ::CloseHandle(job);  // ends whatever is left in it
    if (closeRequested != nullptr) ::CloseHandle(closeRequested);
  }

  // Wakes the io side's waiter, unless the terminal is gone.
  void wake(std::shared_ptr<Signal> ConPtyCore::*which) {
    std::shared_ptr<Signal> signal;
    {
      std::lock_guard lock(mu);
      signal = this->*which;
    }
    if (signal) asio::post(executor, [signal = std::move(signal)] { signal->signal(); });
  }

  // Closes the pseudo console once. This may wait until the host's last
  // output has been read and the attached programs have ended.
  void closeConsole() {
    HPCON closing;
    {
      std::lock_guard lock(consoleMu);
      closing = console;
      console = nullptr;
    }
    if (closing != nullptr) ::ClosePseudoConsole(closing);
  }

  // The closing thread: closes the console when the program ends (so that
  // its output ends) and when the terminal is closed; after the latter, the
  // input pipe goes.
  void closingLoop() {
    if (process != nullptr) {
      HANDLE handles[2] = {closeRequested, process};
      if (::WaitForMultipleObjects(2, handles, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) closeConsole();
    }
    ::WaitForSingleObject(closeRequested, INFINITE);
    closeConsole();
    {
      std::lock_guard lock(mu);
      closeInput = true;
    }
    cv.notify_all();
    // A write that the console no longer takes ends now (the writer closes
    // the pipe as soon as it has stopped using it).
    stopThread(writer, [this] { return inputClosed; });
  }

  // Cancels the blocking call of thread until done() holds: a cancel that
  // lands between two calls does nothing, so it is repeated.
  void stopThread(std::thread& thread, const std::function<bool()>& done) {
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (done()) return;
      }
      ::CancelSynchronousIo(win::threadHandle(thread));
      std::unique_lock lock(mu);
      cv.wait_for(lock, std::chrono::milliseconds(20), [&] { return done(); });
    }
  }

  // Reader thread: one ReadFile of up to 4096 bytes at a time; at most a few
  // chunks wait for the session, unless the console is closing.
  void readLoop() {
    for (;;) {
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [this] { return stopping || draining || chunks.size() < 4; });
        if (stopping) break;
      }
      Bytes buf(4096);
      DWORD n = 0;
      BOOL ok = ::ReadFile(output, buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr);
      DWORD err = ok ? 0 : ::GetLastError();
      bool ended = !ok || n == 0;
      {
        std::lock_guard lock(mu);
        if (n > 0 && !draining) {
          buf.resize(n);
          chunks.push_back(std::move(buf));
        }
        if (ended) {
          readEnded = true;
          if (!ok && err != ERROR_BROKEN_PIPE && err != ERROR_OPERATION_ABORTED && err != ERROR_HANDLE_EOF) {
            readError = win::lastError(err, "read");
          }
        }
      }
      wake(&ConPtyCore::readReady);
      if (ended) break;
    }
    std::lock_guard lock(mu);
    readerDone = true;
    cv.notify_all();
  }

  // Writer thread: writes each request whole; a program that does not read
  // holds this thread, never the io thread. It alone uses the input pipe, and
  // closes it when asked to, between writes.
  void writeLoop() {
    for (;;) {
      Bytes data;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [this] { return stopping || closeInput || writePending; });
        if ((stopping || closeInput) && !writePending) break;
        data = std::move(writeData);
        writePending = false;
      }
      Result<> result;
      std::size_t done = 0;
      while (done < data.size()) {
        bool closing;
        {
          std::lock_guard lock(mu);
          closing = closeInput || stopping;
        }
        DWORD n = 0;
        if (closing) {
          result = fail(win::lastError(ERROR_INVALID_HANDLE, "write"));
          break;
        }
        if (!::WriteFile(input, data.data() + done, static_cast<DWORD>(data.size() - done), &n, nullptr)) {
          result = fail(win::lastError(::GetLastError(), "write"));
          break;
        }
        done += n;
      }
      {
        std::lock_guard lock(mu);
        writeResult = std::move(result);
      }
      wake(&ConPtyCore::writeDone);
    }
    if (input != nullptr) ::CloseHandle(input);
    input = nullptr;
    std::lock_guard lock(mu);
    inputClosed = true;
    cv.notify_all();
  }

  // The end of the teardown, off the io thread: the console closes (the
  // reader drains it meanwhile), then the threads stop, then the handles go.
  void finish() {
    ::SetEvent(closeRequested);
    if (closer.joinable()) closer.join();
    // The console has closed (its programs were asked to end); what still
    // runs of the program is ended now, the rest of the job when it closes.
    if (killAtEnd) {
      if (job != nullptr) ::TerminateJobObject(job, 1);
      if (process != nullptr) ::TerminateProcess(process, 1);
    }
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    cv.notify_all();
    if (writer.joinable()) {
      stopThread(writer, [this] { return inputClosed; });
      writer.join();
    }
    if (reader.joinable()) {
      stopThread(reader, [this] { return readerDone; });
      reader.join();
    }
  }

  asio::any_io_executor executor;
  std::mutex consoleMu;  // guards console against the closing thread
  HPCON console;
  HANDLE input;   // used and closed by the writer thread only
  HANDLE output;  // used by the reader thread only; closed after it ended
  HANDLE process = nullptr;  // the program, for the closing thread to watch
  HANDLE job = nullptr;
  bool killAtEnd = false;  // the program had not been reaped when the terminal went
  HANDLE closeRequested;
  std::thread reader;
  std::thread writer;
  std::thread closer;

  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  std::shared_ptr<Signal> readReady;
  std::shared_ptr<Signal> writeDone;
  std::deque<Bytes> chunks;
  bool readEnded = false;
  bool readerDone = false;
  std::optional<Error> readError;
  bool draining = false;
  bool stopping = false;
  bool closeInput = false;
  bool inputClosed = false;
  Bytes writeData;
  bool writePending = false;
  std::optional<Result<>> writeResult;
};

class ConPty final : public Pty {
 public:
  ConPty(asio::any_io_executor ex, HPCON console, HANDLE input, HANDLE output)
      : core_(std::make_unique<ConPtyCore>(ex, console, input, output)),
        readReady_(std::make_shared<Signal>(ex)), writeDone_(std::make_shared<Signal>(ex)), process_(ex) {
    core_->readReady = readReady_;
    core_->writeDone = writeDone_;
    ConPtyCore* core = core_.get();
    core_->reader = std::thread([core] { core->readLoop(); });
    core_->writer = std::thread([core] { core->writeLoop(); });
  }

  ~ConPty() override {
    close();
    core_->killAtEnd = started_ && !waited_;
    {
      std::lock_guard lock(core_->mu);
      core_->readReady.reset();
      core_->writeDone.reset();
    }
    boost::system::error_code ignored;
    process_.close(ignored);
    // The teardown may wait for the console to close: not on this thread.
    std::thread([core = std::move(core_)] { core->finish(); }).detach();
  }

  Result<> start(const std::vector<std::string>& argv, std::string_view cwd) override {
    if (started_ || closed_) return fail(Error("invalid argument", std::make_error_code(std::errc::invalid_argument)));
    if (argv.empty() || argv[0].empty()) {
      return fail(Error("invalid argument", std::make_error_code(std::errc::invalid_argument)));
    }
    auto program = win::resolveProgram(argv[0]);
    if (!program) {
      return fail(Error(quote(argv[0]) + ": executable file not found in PATH",
                        std::make_error_code(std::errc::no_such_file_or_directory)));
    }
    HANDLE job = win::createJob(true);
    if (job == nullptr) return fail(win::lastError(::GetLastError(), "start"));
    auto closeJob = [&] { ::CloseHandle(job); };
    SIZE_T attrSize = 0;
    ::InitializeProcThreadAttributeList(nullptr, 2, 0, &attrSize);
    std::vector<unsigned char> attrStorage(attrSize);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrStorage.data());
    if (!::InitializeProcThreadAttributeList(attrs, 2, 0, &attrSize)) {
      DWORD err = ::GetLastError();
      closeJob();
      return fail(win::lastError(err, "start"));
    }
    HPCON console;
    {
      std::lock_guard lock(core_->consoleMu);
      console = core_->console;
    }
    if (!::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_PSEUDOCONSOLE, console, sizeof(console),
                                     nullptr, nullptr)) {
      DWORD err = ::GetLastError();
      ::DeleteProcThreadAttributeList(attrs);
      closeJob();
      return fail(win::lastError(err, "start"));
    }
    const win::JobPlacement placement = win::placeInJob(attrs, &job);
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof(si);
    // No standard handles of the agent's own: the program talks to the console.
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.lpAttributeList = attrs;
    std::wstring commandLine = win::composeCommandLine(argv);
    std::wstring dir = win::widen(cwd);
    DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT;
    if (placement == win::JobPlacement::AssignWhileSuspended) flags |= CREATE_SUSPENDED;
    PROCESS_INFORMATION pi{};
    BOOL ok = ::CreateProcessW(program->c_str(), commandLine.data(), nullptr, nullptr, FALSE, flags, nullptr,
                               dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi);
    DWORD err = ok ? 0 : ::GetLastError();
    ::DeleteProcThreadAttributeList(attrs);
    if (!ok) {
      closeJob();
      if (err == ERROR_DIRECTORY || (!dir.empty() && ::GetFileAttributesW(dir.c_str()) == INVALID_FILE_ATTRIBUTES)) {
        return fail(win::lastError(err, "chdir " + std::string(cwd)));
      }
      return fail(win::lastError(err, "start " + quote(argv[0])));
    }
    if (!win::finishJobPlacement(placement, job, pi)) {
      // Outside the job, kill() could not reach what it starts: do not run it.
      err = ::GetLastError();
      ::TerminateProcess(pi.hProcess, 1);
      ::CloseHandle(pi.hThread);
      ::CloseHandle(pi.hProcess);
      closeJob();
      return fail(win::lastError(err, "start " + quote(argv[0])));
    }
    ::CloseHandle(pi.hThread);
    HANDLE watched = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), pi.hProcess, ::GetCurrentProcess(), &watched,
                           SYNCHRONIZE | PROCESS_TERMINATE, FALSE, 0)) {
      watched = nullptr;  // the console then closes with the terminal only
    }
    process_.assign(pi.hProcess);
    pid_ = pi.dwProcessId;
    started_ = true;
    core_->job = job;
    core_->process = watched;
    startCloser();
    return {};
  }

  asio::awaitable<PtyRead> read(std::span<std::uint8_t> buffer) override {
    PtyRead result;
    ConPtyCore& core = *core_;
    for (;;) {
      {
        std::lock_guard lock(core.mu);
        if (!core.chunks.empty()) {
          Bytes& front = core.chunks.front();
          std::size_t n = std::min(front.size(), buffer.size());
          std::copy_n(front.begin(), n, buffer.begin());
          result.count = n;
          if (n == front.size()) {
            core.chunks.pop_front();
          } else {
            front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(n));
          }
          core.cv.notify_all();  // room for the reader again
          co_return result;
        }
        if (core.readEnded || closed_) {
          result.ended = true;
          if (core.readError && !closed_) result.error = core.readError;
          co_return result;
        }
      }
      co_await readReady_->wait();
    }
  }

  asio::awaitable<Result<>> write(ByteView data) override {
    if (closed_) co_return fail(win::lastError(ERROR_INVALID_HANDLE, "write"));
    ConPtyCore& core = *core_;
    {
      std::lock_guard lock(core.mu);
      core.writeData.assign(data.begin(), data.end());
      core.writePending = true;
      core.writeResult.reset();
    }
    core.cv.notify_all();
    for (;;) {
      {
        std::lock_guard lock(core.mu);
        if (core.writeResult) {
          Result<> r = std::move(*core.writeResult);
          core.writeResult.reset();
          co_return r;
        }
        if (closed_) {
          // The writer may still be in the request; the terminal is closed.
          co_return fail(win::lastError(ERROR_INVALID_HANDLE, "write"));
        }
      }
      co_await writeDone_->wait();
    }
  }

  Result<> resize(int cols, int rows) override {
    std::lock_guard lock(core_->consoleMu);
    if (closed_ || core_->console == nullptr) return fail(win::lastError(ERROR_INVALID_HANDLE, "resize"));
    HRESULT hr = ::ResizePseudoConsole(core_->console, COORD{static_cast<SHORT>(cols), static_cast<SHORT>(rows)});
    if (FAILED(hr)) return fail(win::lastError(static_cast<DWORD>(hr), "resize"));
    return {};
  }

  void close() override {
    if (closed_) return;
    closed_ = true;
    // The reader keeps draining while the console closes: ClosePseudoConsole
    // may wait for its last output to be read. The closing thread then
    // closes the console, and after it the input pipe.
    {
      std::lock_guard lock(core_->mu);
      core_->draining = true;
    }
    core_->cv.notify_all();
    ::SetEvent(core_->closeRequested);
    startCloser();
    readReady_->signal();
    writeDone_->signal();
  }

  void kill() override {
    if (!started_ || waited_ || !process_.is_open()) return;
    // The whole job: the program and everything it started.
    if (core_->job != nullptr) ::TerminateJobObject(core_->job, 1);
    ::TerminateProcess(process_.native_handle(), 1);
  }

  asio::awaitable<std::optional<std::int32_t>> wait() override {
    if (!started_) co_return std::nullopt;
    if (!waited_) {
      auto [ec] = co_await process_.async_wait(kTuple);
      (void)ec;
      DWORD code = 0;
      if (::GetExitCodeProcess(process_.native_handle(), &code) && code != STILL_ACTIVE) {
        exitCode_ = static_cast<std::int32_t>(code);
      }
      waited_ = true;
    }
    co_return exitCode_;
  }

  std::int64_t pid() const override { return pid_; }

 private:
  void startCloser() {
    if (core_->closer.joinable()) return;
    ConPtyCore* core = core_.get();
    core_->closer = std::thread([core] { core->closingLoop(); });
  }

  std::unique_ptr<ConPtyCore> core_;
  std::shared_ptr<Signal> readReady_;
  std::shared_ptr<Signal> writeDone_;
  asio::windows::object_handle process_;

  bool started_ = false;
  bool closed_ = false;
  bool waited_ = false;
  std::optional<std::int32_t> exitCode_;
  DWORD pid_ = 0;
};

}  // namespace

Result<std::unique_ptr<Pty>> openPty(asio::any_io_executor executor) {
  HANDLE inRead = nullptr, inWrite = nullptr, outRead = nullptr, outWrite = nullptr;
  if (!::CreatePipe(&inRead, &inWrite, nullptr, 0)) return fail(win::lastError(::GetLastError(), "pipe"));
  if (!::CreatePipe(&outRead, &outWrite, nullptr, 0)) {
    DWORD err = ::GetLastError();
    ::CloseHandle(inRead);
    ::CloseHandle(inWrite);
    return fail(win::lastError(err, "pipe"));
  }
  HPCON console = nullptr;
  HRESULT hr = ::CreatePseudoConsole(COORD{80, 25}, inRead, outWrite, 0, &console);
  // The console holds its own copies of its ends.
  ::CloseHandle(inRead);
  ::CloseHandle(outWrite);
  if (FAILED(hr)) {
    ::CloseHandle(inWrite);
    ::CloseHandle(outRead);
    return fail(win::lastError(static_cast<DWORD>(hr), "create pseudo console"));
  }
  return std::unique_ptr<Pty>(new ConPty(executor, console, inWrite, outRead));
}

}  // namespace tarnwick
