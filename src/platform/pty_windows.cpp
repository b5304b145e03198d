// The pseudo terminal on Windows: a ConPTY pseudo console with its two pipes.
// Pipe reads and writes block, so each runs on a thread of this terminal's own
// and hands its result back to the io executor. The console's output pipe
// does not end when the program does (the console host holds it), so a third
// thread watches the program and closes the console when it ends: the host
// then flushes the last output and the pipe ends, which the session reads as
// end of output.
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

class ConPty final : public Pty {
 public:
  ConPty(asio::any_io_executor ex, HPCON console, HANDLE input, HANDLE output)
      : executor_(ex), console_(console), input_(input), output_(output),
        readReady_(std::make_shared<Signal>(ex)), writeDone_(std::make_shared<Signal>(ex)), process_(ex),
        stopWatching_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    reader_ = std::thread([this] { readLoop(); });
    writer_ = std::thread([this] { writeLoop(); });
  }

  ~ConPty() override {
    close();
    if (process_.is_open() && !waited_) ::TerminateProcess(process_.native_handle(), 1);
    if (stopWatching_ != nullptr) ::SetEvent(stopWatching_);
    if (watcher_.joinable()) watcher_.join();
    if (stopWatching_ != nullptr) ::CloseHandle(stopWatching_);
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (writer_.joinable()) {
      ::CancelSynchronousIo(win::threadHandle(writer_));
      writer_.join();
    }
    if (reader_.joinable()) {
      ::CancelSynchronousIo(win::threadHandle(reader_));
      reader_.join();
    }
    if (output_ != nullptr) ::CloseHandle(output_);
    boost::system::error_code ignored;
    process_.close(ignored);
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
    SIZE_T attrSize = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
    std::vector<unsigned char> attrStorage(attrSize);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrStorage.data());
    if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize)) {
      return fail(win::lastError(::GetLastError(), "start"));
    }
    if (!::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_PSEUDOCONSOLE, console_, sizeof(console_),
                                     nullptr, nullptr)) {
      DWORD err = ::GetLastError();
      ::DeleteProcThreadAttributeList(attrs);
      return fail(win::lastError(err, "start"));
    }
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof(si);
    // No standard handles of the agent's own: the program talks to the console.
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.lpAttributeList = attrs;
    std::wstring commandLine = win::composeCommandLine(argv);
    std::wstring dir = win::widen(cwd);
    PROCESS_INFORMATION pi{};
    BOOL ok = ::CreateProcessW(program->c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                               EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT, nullptr,
                               dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi);
    DWORD err = ok ? 0 : ::GetLastError();
    ::DeleteProcThreadAttributeList(attrs);
    if (!ok) {
      if (err == ERROR_DIRECTORY || (!dir.empty() && ::GetFileAttributesW(dir.c_str()) == INVALID_FILE_ATTRIBUTES)) {
        return fail(win::lastError(err, "chdir " + std::string(cwd)));
      }
      return fail(win::lastError(err, "start " + quote(argv[0])));
    }
    ::CloseHandle(pi.hThread);
    process_.assign(pi.hProcess);
    pid_ = pi.dwProcessId;
    started_ = true;
    watcher_ = std::thread([this, process = pi.hProcess] {
      HANDLE handles[2] = {process, stopWatching_};
      if (::WaitForMultipleObjects(2, handles, FALSE, INFINITE) == WAIT_OBJECT_0) closeConsole();
    });
    return {};
  }

  asio::awaitable<PtyRead> read(std::span<std::uint8_t> buffer) override {
    PtyRead result;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (!chunks_.empty()) {
          Bytes& front = chunks_.front();
          std::size_t n = std::min(front.size(), buffer.size());
          std::copy_n(front.begin(), n, buffer.begin());
          result.count = n;
          if (n == front.size()) {
            chunks_.pop_front();
          } else {
            front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(n));
          }
          cv_.notify_all();  // room for the reader again
          co_return result;
        }
        if (readEnded_ || closed_) {
          result.ended = true;
          if (readError_ && !closed_) result.error = readError_;
          co_return result;
        }
      }
      co_await readReady_->wait();
    }
  }

  asio::awaitable<Result<>> write(ByteView data) override {
    if (closed_) co_return fail(win::lastError(ERROR_INVALID_HANDLE, "write"));
    {
      std::lock_guard lock(mu_);
      writeData_.assign(data.begin(), data.end());
      writePending_ = true;
      writeResult_.reset();
    }
    cv_.notify_all();
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (writeResult_) {
          Result<> r = std::move(*writeResult_);
          writeResult_.reset();
          co_return r;
        }
      }
      co_await writeDone_->wait();
    }
  }

  Result<> resize(int cols, int rows) override {
    std::lock_guard lock(consoleMu_);
    if (closed_ || console_ == nullptr) return fail(win::lastError(ERROR_INVALID_HANDLE, "resize"));
    HRESULT hr = ::ResizePseudoConsole(console_, COORD{static_cast<SHORT>(cols), static_cast<SHORT>(rows)});
    if (FAILED(hr)) return fail(win::lastError(static_cast<DWORD>(hr), "resize"));
    return {};
  }

  void close() override {
    if (closed_) return;
    closed_ = true;
    // The reader keeps draining while the console closes: ClosePseudoConsole
    // may wait for its last output to be read.
    {
      std::lock_guard lock(mu_);
      draining_ = true;
    }
    cv_.notify_all();
    closeConsole();
    ::CancelSynchronousIo(win::threadHandle(writer_));
    if (input_ != nullptr) {
      std::lock_guard lock(mu_);
      ::CloseHandle(input_);
      input_ = nullptr;
    }
    readReady_->signal();
    writeDone_->signal();
  }

  void kill() override {
    if (!started_ || waited_ || !process_.is_open()) return;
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
  // Closes the pseudo console once, from close() or the exit watcher. This
  // may wait until the host's last output has been read.
  void closeConsole() {
    HPCON console;
    {
      std::lock_guard lock(consoleMu_);
      console = console_;
      console_ = nullptr;
    }
    if (console != nullptr) ::ClosePseudoConsole(console);
  }

  // Reader thread: one ReadFile of up to 4096 bytes at a time; at most a few
  // chunks wait for the session, unless the console is closing.
  void readLoop() {
    for (;;) {
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return stopping_ || draining_ || chunks_.size() < 4; });
        if (stopping_) return;
      }
      Bytes buf(4096);
      DWORD n = 0;
      BOOL ok = ::ReadFile(output_, buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr);
      DWORD err = ok ? 0 : ::GetLastError();
      {
        std::lock_guard lock(mu_);
        if (n > 0 && !draining_) {
          buf.resize(n);
          chunks_.push_back(std::move(buf));
        }
        if (!ok || n == 0) {
          readEnded_ = true;
          if (!ok && err != ERROR_BROKEN_PIPE && err != ERROR_OPERATION_ABORTED && err != ERROR_HANDLE_EOF) {
            readError_ = win::lastError(err, "read");
          }
        }
      }
      // The signal is shared with the posted wake-up, which may run after this
      // terminal is gone.
      asio::post(executor_, [signal = readReady_] { signal->signal(); });
      if (!ok || n == 0) return;
    }
  }

  // Writer thread: writes each request whole; a program that does not read
  // holds this thread, never the io thread.
  void writeLoop() {
    for (;;) {
      Bytes data;
      HANDLE input;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return stopping_ || writePending_; });
        if (stopping_) return;
        data = std::move(writeData_);
        writePending_ = false;
        input = input_;
      }
      Result<> result;
      std::size_t done = 0;
      while (done < data.size()) {
        DWORD n = 0;
        if (input == nullptr ||
            !::WriteFile(input, data.data() + done, static_cast<DWORD>(data.size() - done), &n, nullptr)) {
          result = fail(win::lastError(input == nullptr ? ERROR_INVALID_HANDLE : ::GetLastError(), "write"));
          break;
        }
        done += n;
      }
      {
        std::lock_guard lock(mu_);
        writeResult_ = std::move(result);
      }
      asio::post(executor_, [signal = writeDone_] { signal->signal(); });
    }
  }

  asio::any_io_executor executor_;
  HPCON console_;
  HANDLE input_;
  HANDLE output_;
  std::shared_ptr<Signal> readReady_;
  std::shared_ptr<Signal> writeDone_;
  asio::windows::object_handle process_;
  HANDLE stopWatching_;
  std::mutex consoleMu_;  // guards console_ against the exit watcher
  std::thread reader_;
  std::thread writer_;
  std::thread watcher_;

  std::mutex mu_;  // shared with the two threads
  std::condition_variable cv_;
  std::deque<Bytes> chunks_;
  bool readEnded_ = false;
  std::optional<Error> readError_;
  bool draining_ = false;
  bool stopping_ = false;
  Bytes writeData_;
  bool writePending_ = false;
  std::optional<Result<>> writeResult_;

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
