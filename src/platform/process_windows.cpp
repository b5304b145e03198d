#include "platform/process.hpp"

#include "platform/process_windows.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <utility>

#include "support/format.hpp"

namespace tarnwick {
namespace win {

std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

Error lastError(DWORD code, std::string_view context) {
  wchar_t* buffer = nullptr;
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text = n > 0 ? narrow(std::wstring_view(buffer, n)) : "error " + std::to_string(code);
  if (buffer != nullptr) ::LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  std::string message = context.empty() ? text : std::string(context) + ": " + text;
  return Error(std::move(message), std::error_code(static_cast<int>(code), std::system_category()));
}

HANDLE threadHandle(std::thread& thread) {
  // std::thread runs on winpthreads here; its native handle is a pthread_t.
  return static_cast<HANDLE>(::pthread_gethandle(thread.native_handle()));
}

namespace {

bool hasDirectoryPart(std::string_view program) {
  return program.find_first_of("\\/:") != std::string_view::npos;
}

bool isFile(const std::wstring& path) {
  DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace

std::optional<std::wstring> resolveProgram(std::string_view program) {
  if (program.empty()) return std::nullopt;
  std::wstring name = widen(program);
  if (hasDirectoryPart(program)) {
    if (isFile(name)) return name;
    if (isFile(name + L".exe")) return name + L".exe";
    return std::nullopt;
  }
  // Only the PATH directories: not the agent's folder, not the current one.
  DWORD size = ::GetEnvironmentVariableW(L"PATH", nullptr, 0);
  if (size == 0) return std::nullopt;
  std::wstring path(size, L'\0');
  size = ::GetEnvironmentVariableW(L"PATH", path.data(), size);
  path.resize(size);
  std::wstring found(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::SearchPathW(path.c_str(), name.c_str(), L".exe", static_cast<DWORD>(found.size()), found.data(),
                            nullptr);
    if (n == 0) return std::nullopt;
    if (n < found.size()) {
      found.resize(n);
      break;
    }
    found.resize(n + 1);
  }
  if (!isFile(found)) return std::nullopt;
  return found;
}

std::wstring composeCommandLine(const std::vector<std::string>& argv) {
  std::wstring line;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) line += L' ';
    std::wstring arg = widen(argv[i]);
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
      line += arg;
      continue;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
      if (c == L'\\') {
        ++backslashes;
        continue;
      }
      if (c == L'"') {
        line.append(backslashes * 2 + 1, L'\\');
      } else {
        line.append(backslashes, L'\\');
      }
      backslashes = 0;
      line += c;
    }
    line.append(backslashes * 2, L'\\');  // before the closing quote
    line += L'"';
  }
  return line;
}

HANDLE createJob(bool killOnClose) {
  HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr || !killOnClose) return job;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    ::CloseHandle(job);
    return nullptr;
  }
  return job;
}

JobPlacement placeInJob(LPPROC_THREAD_ATTRIBUTE_LIST attrs, HANDLE* job) {
  if (::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_JOB_LIST, job, sizeof(HANDLE), nullptr, nullptr)) {
    return JobPlacement::AtCreation;
  }
  return JobPlacement::AssignWhileSuspended;
}

bool finishJobPlacement(JobPlacement placement, HANDLE job, const PROCESS_INFORMATION& pi) {
  if (placement == JobPlacement::AtCreation) return true;
  if (!::AssignProcessToJobObject(job, pi.hProcess)) return false;
  ::ResumeThread(pi.hThread);
  return true;
}

}  // namespace win

std::optional<std::string> findExecutable(std::string_view name) {
  auto found = win::resolveProgram(name);
  if (!found) return std::nullopt;
  return win::narrow(*found);
}

namespace {

struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE v) : h(v) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  void reset() {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    h = nullptr;
  }
};

}  // namespace

namespace {

// A pipe for a program's output whose read end takes overlapped reads (an
// anonymous pipe's does not), so that a read still pending when the program
// has ended can be cancelled without a race. The write end is inheritable;
// the pipe has one instance, taken at once by the write end.
Result<std::pair<HANDLE, HANDLE>> outputPipe() {
  static std::atomic<unsigned> counter{0};
  std::wstring name = L"\\\\.\\pipe\\tarnwick-run-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                      std::to_wstring(counter.fetch_add(1)) + L"-" + std::to_wstring(::GetTickCount64());
  HANDLE read = ::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0,
                                   64 * 1024, 0, nullptr);
  if (read == INVALID_HANDLE_VALUE) return fail(win::lastError(::GetLastError(), "pipe"));
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE write = ::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (write == INVALID_HANDLE_VALUE) {
    DWORD err = ::GetLastError();
    ::CloseHandle(read);
    return fail(win::lastError(err, "pipe"));
  }
  return std::pair{read, write};
}

// Overlapped reads of the output pipe, one at a time, into one string.
class OutputReader {
 public:
  explicit OutputReader(HANDLE pipe) : pipe_(pipe), event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    overlapped_.hEvent = event_;
  }
  ~OutputReader() {
    stop();
    if (event_ != nullptr) ::CloseHandle(event_);
  }
  OutputReader(const OutputReader&) = delete;
  OutputReader& operator=(const OutputReader&) = delete;

  bool ok() const { return event_ != nullptr; }
  // Signalled when the pending read has completed.
  HANDLE event() const { return event_; }
  bool ended() const { return ended_; }

  // Starts the next read unless one is pending or the output has ended.
  void issue() {
    if (pending_ || ended_) return;
    overlapped_ = OVERLAPPED{};
    overlapped_.hEvent = event_;
    ::ResetEvent(event_);
    if (::ReadFile(pipe_, buffer_, sizeof buffer_, nullptr, &overlapped_) || ::GetLastError() == ERROR_IO_PENDING) {
      pending_ = true;  // the event tells either way
    } else {
      ended_ = true;
    }
  }

  // Takes the result of a completed read (wait: block until it completes).
  void collect(bool wait) {
    if (!pending_) return;
    DWORD n = 0;
    BOOL done = ::GetOverlappedResult(pipe_, &overlapped_, &n, wait ? TRUE : FALSE);
    if (!done && ::GetLastError() == ERROR_IO_INCOMPLETE) return;
    pending_ = false;
    if (done && n > 0) {
      output.append(buffer_, n);
    } else if (!done) {
      ended_ = true;  // the writers are gone, or the read was cancelled
    }
  }

  // Ends reading: a pending read is cancelled and waited for (what it had
  // read by then is kept). CancelIoEx names this very read, so it cannot
  // miss, and the wait for it cannot outlast it.
  void stop() {
    if (pending_) {
      ::CancelIoEx(pipe_, &overlapped_);
      collect(true);
    }
    ended_ = true;
  }

  std::string output;

 private:
  HANDLE pipe_;
  HANDLE event_;
  OVERLAPPED overlapped_{};
  char buffer_[4096];
  bool pending_ = false;
  bool ended_ = false;
};

// How long the output of a program that has ended is still read when
// something it left behind keeps the pipe open.
constexpr std::chrono::milliseconds kOutputGrace{1000};

}  // namespace

CommandRun runCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeLimit, bool captureOutput) {
  CommandRun run;
  if (argv.empty() || argv[0].empty()) {
    run.status = fail(Error("invalid argument", std::make_error_code(std::errc::invalid_argument)));
    return run;
  }
  auto program = win::resolveProgram(argv[0]);
  if (!program) {
    run.status = fail(Error(quote(argv[0]) + ": executable file not found in PATH",
                            std::make_error_code(std::errc::no_such_file_or_directory)));
    return run;
  }

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle nul(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, 0, nullptr));
  Handle readEnd, writeEnd;
  if (captureOutput) {
    auto pipe = outputPipe();
    if (!pipe) {
      run.status = fail(pipe.error());
      return run;
    }
    readEnd.h = pipe->first;
    writeEnd.h = pipe->second;
  }
  HANDLE out = captureOutput ? writeEnd.h : nul.h;
  std::optional<OutputReader> reader;
  if (captureOutput) {
    reader.emplace(readEnd.h);
    if (!reader->ok()) {
      run.status = fail(win::lastError(::GetLastError(), "pipe"));
      return run;
    }
  }

  // A job holds the program and whatever it starts, so a time-out ends all
  // of it. (Not killed on close: what a command leaves running on purpose,
  // such as a tmux server, stays.)
  Handle job(win::createJob(false));

  // Only the standard handles are inherited.
  HANDLE inherited[2] = {nul.h, out};
  DWORD inheritedCount = out == nul.h ? 1 : 2;
  SIZE_T attrSize = 0;
  ::InitializeProcThreadAttributeList(nullptr, 2, 0, &attrSize);
  std::vector<unsigned char> attrStorage(attrSize);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrStorage.data());
  ::InitializeProcThreadAttributeList(attrs, 2, 0, &attrSize);
  ::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                              inheritedCount * sizeof(HANDLE), nullptr, nullptr);
  auto placement = job.h != nullptr ? win::placeInJob(attrs, &job.h) : win::JobPlacement::AtCreation;

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof(si);
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nul.h;
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = out;
  si.lpAttributeList = attrs;

  std::wstring commandLine = win::composeCommandLine(argv);
  PROCESS_INFORMATION pi{};
  DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW;
  if (placement == win::JobPlacement::AssignWhileSuspended) flags |= CREATE_SUSPENDED;
  BOOL ok = ::CreateProcessW(program->c_str(), commandLine.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                             &si.StartupInfo, &pi);
  DWORD startError = ok ? 0 : ::GetLastError();
  ::DeleteProcThreadAttributeList(attrs);
  writeEnd.reset();
  if (!ok) {
    run.status = fail(win::lastError(startError, "start " + quote(argv[0])));
    return run;
  }
  Handle process(pi.hProcess);
  Handle thread(pi.hThread);
  if (job.h != nullptr && !win::finishJobPlacement(placement, job.h, pi)) {
    // Without the job a time-out could not end what it starts: run it anyway,
    // as the program alone.
    ::ResumeThread(thread.h);
  }

  // The output is read on this thread while waiting for the program.
  const auto deadline = std::chrono::steady_clock::now() + timeLimit;
  auto msUntil = [](std::chrono::steady_clock::time_point t) -> DWORD {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - std::chrono::steady_clock::now()).count();
    return left <= 0 ? 0 : static_cast<DWORD>(std::min<long long>(left, INFINITE - 1));
  };
  bool timedOut = false;
  for (;;) {
    if (reader) reader->issue();
    HANDLE handles[2] = {process.h, reader && !reader->ended() ? reader->event() : nullptr};
    DWORD count = handles[1] != nullptr ? 2 : 1;
    DWORD waited = ::WaitForMultipleObjects(count, handles, FALSE, msUntil(deadline));
    if (waited == WAIT_OBJECT_0) break;
    if (waited == WAIT_OBJECT_0 + 1) {
      reader->collect(false);
      continue;
    }
    timedOut = true;  // the time limit (or a failed wait)
    break;
  }
  if (timedOut) {
    if (job.h != nullptr) ::TerminateJobObject(job.h, 1);
    ::TerminateProcess(process.h, 1);
    ::WaitForSingleObject(process.h, INFINITE);
  }
  if (reader) {
    // The output is complete once the program has ended, even when something
    // it left behind still holds the pipe: read what is there until the pipe
    // ends or a moment has passed, then stop.
    const auto graceEnd = std::chrono::steady_clock::now() + kOutputGrace;
    for (;;) {
      reader->issue();
      if (reader->ended()) break;
      if (::WaitForSingleObject(reader->event(), msUntil(graceEnd)) != WAIT_OBJECT_0) break;
      reader->collect(false);
    }
    reader->stop();
    run.output = std::move(reader->output);
  }

  DWORD code = 0;
  ::GetExitCodeProcess(process.h, &code);
  if (timedOut) {
    run.status = fail("timed out after " + formatDuration(timeLimit));
  } else if (code != 0) {
    run.status = fail("exit status " + std::to_string(code));
  }
  return run;
}

std::string defaultShellProgram() {
  for (const char* name : {"pwsh.exe", "powershell.exe", "cmd.exe"}) {
    if (auto path = findExecutable(name)) return *path;
  }
  return "cmd.exe";
}

bool platformIsWindows() { return true; }

}  // namespace tarnwick
