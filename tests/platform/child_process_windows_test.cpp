#include "platform/child_process_windows.hpp"

#include <shellapi.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process_windows.hpp"

namespace tarnwick::testing {
namespace {

std::wstring selfWide() {
  std::wstring path(32768, L'\0');
  DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(n);
  return path;
}

int spawn(bool detached, const std::wstring& pidFile, bool stay) {
  std::wstring line = L"\"" + selfWide() + L"\" --tarnwick-test-child sleep";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  BOOL inherit = FALSE;
  DWORD flags = 0;
  if (detached) {
    flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP;
  } else {
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    inherit = TRUE;
  }
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, inherit, flags, nullptr, nullptr, &si, &pi)) return 2;
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  // Written whole under another name first, so a reader never sees half of it.
  const std::wstring partial = pidFile + L".partial";
  {
    std::ofstream out(std::filesystem::path(partial), std::ios::binary);
    out << pi.dwProcessId;
  }
  if (!::MoveFileExW(partial.c_str(), pidFile.c_str(), MOVEFILE_REPLACE_EXISTING)) return 3;
  if (stay) ::Sleep(60000);
  return 0;
}

int runChild(int argc, wchar_t** argv) {
  const std::wstring what = argv[2];
  if (what == L"sleep") {
    ::Sleep(60000);
    return 0;
  }
  if (what == L"spawn" && argc == 6) {
    return spawn(std::wstring(argv[3]) == L"detached", argv[4], std::wstring(argv[5]) == L"stay");
  }
  return 64;
}

// Runs before main: a child never reaches the tests.
const bool kNotAChild = [] {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (argv != nullptr && argc >= 3 && std::wstring(argv[1]) == L"--tarnwick-test-child") {
    ::ExitProcess(static_cast<UINT>(runChild(argc, argv)));
  }
  ::LocalFree(argv);
  return true;
}();

}  // namespace

std::string selfProgram() { return win::narrow(selfWide()); }

HANDLE openGrandchild(const std::filesystem::path& pidFile, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::ifstream in(pidFile, std::ios::binary);
    DWORD pid = 0;
    if (in >> pid && pid != 0) {
      return ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    }
    if (std::chrono::steady_clock::now() > deadline) return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool endsWithin(HANDLE process, std::chrono::milliseconds limit) {
  return ::WaitForSingleObject(process, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
}

void endAndClose(HANDLE process) {
  if (process == nullptr) return;
  ::TerminateProcess(process, 1);
  ::WaitForSingleObject(process, 5000);
  ::CloseHandle(process);
}

}  // namespace tarnwick::testing
