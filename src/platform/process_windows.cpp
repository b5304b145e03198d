#include "platform/process.hpp"

#include "platform/process_windows.hpp"

#include <pthread.h>

#include <atomic>
#include <thread>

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
    HANDLE r = nullptr, w = nullptr;
    if (!::CreatePipe(&r, &w, &inherit, 0)) {
      run.status = fail(win::lastError(::GetLastError(), "pipe"));
      return run;
    }
    readEnd.h = r;
    writeEnd.h = w;
    ::SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);
  }
  HANDLE out = captureOutput ? writeEnd.h : nul.h;

  // Only the standard handles are inherited.
  HANDLE inherited[2] = {nul.h, out};
  DWORD inheritedCount = out == nul.h ? 1 : 2;
  SIZE_T attrSize = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<unsigned char> attrStorage(attrSize);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrStorage.data());
  ::InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize);
  ::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                              inheritedCount * sizeof(HANDLE), nullptr, nullptr);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof(si);
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nul.h;
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = out;
  si.lpAttributeList = attrs;

  // A job holds the program and whatever it starts, so a time-out ends all of it.
  Handle job(::CreateJobObjectW(nullptr, nullptr));
  std::wstring commandLine = win::composeCommandLine(argv);
  PROCESS_INFORMATION pi{};
  BOOL ok = ::CreateProcessW(program->c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                             EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW | CREATE_SUSPENDED, nullptr, nullptr,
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
  if (job.h != nullptr) ::AssignProcessToJobObject(job.h, process.h);
  ::ResumeThread(thread.h);

  std::string output;
  std::thread reader;
  if (captureOutput) {
    reader = std::thread([&output, r = readEnd.h] {
      char buf[4096];
      DWORD n = 0;
      while (::ReadFile(r, buf, sizeof buf, &n, nullptr) && n > 0) output.append(buf, n);
    });
  }
  DWORD waited = ::WaitForSingleObject(process.h, static_cast<DWORD>(timeLimit.count()));
  bool timedOut = waited == WAIT_TIMEOUT;
  if (timedOut) {
    if (job.h != nullptr) ::TerminateJobObject(job.h, 1);
    ::TerminateProcess(process.h, 1);
    ::WaitForSingleObject(process.h, INFINITE);
  }
  if (reader.joinable()) {
    // The output is complete once the program has ended, even when something
    // it left behind still holds the pipe: stop waiting for that after a moment.
    for (int i = 0; i < 20 && ::WaitForSingleObject(win::threadHandle(reader), 50) == WAIT_TIMEOUT; ++i) {
    }
    ::CancelSynchronousIo(win::threadHandle(reader));
    reader.join();
  }
  run.output = std::move(output);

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
