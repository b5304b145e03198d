#include "platform/console.hpp"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "platform/console_input.hpp"
#include "support/output.hpp"
#include "support/utf16.hpp"

namespace tarnwick::platform {
namespace {

#ifndef ENABLE_VIRTUAL_TERMINAL_INPUT
#define ENABLE_VIRTUAL_TERMINAL_INPUT 0x0200
#endif
#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

constexpr DWORD kCookedInputBits = ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT;

Error systemError(std::string_view context) {
  return Error::fromCode(std::error_code(static_cast<int>(::GetLastError()), std::system_category()), context);
}

// The saved modes of one raw mode (one at a time per process), also read by
// the console control handler.
std::mutex modesMu;
bool modesSaved = false;
DWORD savedInputMode = 0;
bool outputModeSaved = false;
DWORD savedOutputMode = 0;

void writeBackModes() {
  std::lock_guard lock(modesMu);
  if (!modesSaved) return;
  ::SetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), savedInputMode);
  if (outputModeSaved) ::SetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), savedOutputMode);
}

// Closing the console window, logging off or shutting down ends the process
// without unwinding; the console modes go back first.
BOOL WINAPI restoreOnControl(DWORD event) {
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT ||
      event == CTRL_BREAK_EVENT || event == CTRL_C_EVENT) {
    writeBackModes();
  }
  return FALSE;  // the default handling follows
}

// The console screen buffer the user sees: standard output when it is one,
// else the console's own output.
HANDLE screenBuffer(bool& owned) {
  owned = false;
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (out != nullptr && out != INVALID_HANDLE_VALUE && ::GetConsoleScreenBufferInfo(out, &info)) return out;
  HANDLE con = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
  if (con == INVALID_HANDLE_VALUE) return nullptr;
  owned = true;
  return con;
}

static_assert(sizeof(wchar_t) == sizeof(char16_t));

bool isConsole(HANDLE handle) {
  DWORD mode = 0;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode) != 0;
}

// A console is written and read in UTF-16 (WriteConsoleW, ReadConsoleW), so
// that the program's UTF-8 shows and the user's typing arrives as UTF-8
// whatever the console's code pages. Each output stream keeps the start of
// a character that one write ended inside of for the next write.
struct ConsoleOutput {
  std::mutex mu;
  Utf8ToUtf16 decoder;
};
ConsoleOutput consoleStdout;
ConsoleOutput consoleStderr;

Result<> writeConsole(HANDLE console, ConsoleOutput& output, ByteView data) {
  std::lock_guard lock(output.mu);
  std::u16string text;
  output.decoder.decode(asText(data), text);
  std::size_t done = 0;
  while (done < text.size()) {
    std::size_t want = std::min<std::size_t>(text.size() - done, 1 << 14);
    // A surrogate pair goes out in one call.
    if (want > 1 && done + want < text.size() && text[done + want - 1] >= 0xD800 && text[done + want - 1] <= 0xDBFF) {
      --want;
    }
    DWORD wrote = 0;
    if (!::WriteConsoleW(console, reinterpret_cast<const wchar_t*>(text.data() + done), static_cast<DWORD>(want), &wrote,
                         nullptr)) {
      return fail(systemError("write console"));
    }
    if (wrote == 0) return fail(Error("write console: nothing written"));
    done += wrote;
  }
  return {};
}

// What a console read turned into UTF-8 and the caller's buffer had no room
// for yet, handed out by the next reads.
std::mutex consoleInputMu;
Utf16ToUtf8 consoleInputEncoder;
std::string consoleInputLeft;

bool consoleInputWaiting() {
  std::lock_guard lock(consoleInputMu);
  return !consoleInputLeft.empty();
}

// writeText's way to a console standard output or error.
bool writeConsoleText(std::FILE* stream, std::string_view text) {
  ConsoleOutput* output = stream == stdout ? &consoleStdout : stream == stderr ? &consoleStderr : nullptr;
  if (output == nullptr) return false;
  const HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stream)));
  if (!isConsole(handle)) return false;
  std::fflush(stream);  // what the C stream holds goes first
  // As with the C stream, a failed write of user text is not reported.
  (void)writeConsole(handle, *output, asBytes(text));
  return true;
}

}  // namespace

void writeStandardStreamsAsBytes() {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
  setConsoleTextWriter(writeConsoleText);
}

bool isTerminal(std::FILE* stream) {
  // A console handle answers GetConsoleMode; files, pipes and the NUL
  // device do not.
  const int fd = ::_fileno(stream);
  if (fd < 0) return false;
  const HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr) return false;
  DWORD mode = 0;
  return ::GetConsoleMode(handle, &mode) != 0;
}

Result<TerminalSize> terminalSize() {
  bool owned = false;
  HANDLE buffer = screenBuffer(owned);
  if (buffer == nullptr) return fail(systemError("no console screen buffer"));
  CONSOLE_SCREEN_BUFFER_INFO info;
  const bool ok = ::GetConsoleScreenBufferInfo(buffer, &info) != 0;
  Error why = ok ? Error() : systemError("");
  if (owned) ::CloseHandle(buffer);
  if (!ok) return fail(why);
  return TerminalSize{info.srWindow.Right - info.srWindow.Left + 1, info.srWindow.Bottom - info.srWindow.Top + 1};
}

Result<std::unique_ptr<RawMode>> RawMode::enter() {
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  DWORD inputMode = 0;
  if (!::GetConsoleMode(in, &inputMode)) return fail(systemError(""));
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD outputMode = 0;
  const bool outputIsConsole = ::GetConsoleMode(out, &outputMode) != 0;
  {
    std::lock_guard lock(modesMu);
    savedInputMode = inputMode;
    outputModeSaved = outputIsConsole;
    savedOutputMode = outputMode;
    modesSaved = true;
  }
  ::SetConsoleCtrlHandler(restoreOnControl, TRUE);
  std::unique_ptr<RawMode> mode(new RawMode());
  mode->active_ = true;
  if (!::SetConsoleMode(in, (inputMode & ~kCookedInputBits) | ENABLE_VIRTUAL_TERMINAL_INPUT)) {
    Error why = systemError("");
    mode->restore();
    return fail(why);
  }
  // Best effort: an old console without VT processing keeps its mode.
  if (outputIsConsole) ::SetConsoleMode(out, outputMode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  return mode;
}

void RawMode::restore() {
  if (!active_) return;
  active_ = false;
  writeBackModes();
  {
    std::lock_guard lock(modesMu);
    modesSaved = false;
  }
  ::SetConsoleCtrlHandler(restoreOnControl, FALSE);
}

RawMode::~RawMode() { restore(); }

Result<std::size_t> readStdin(std::span<std::uint8_t> buffer) {
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (!buffer.empty() && ::GetConsoleMode(in, &mode)) {
    std::lock_guard lock(consoleInputMu);
    while (consoleInputLeft.empty()) {
      // A unit gives at most three bytes; more waits in consoleInputLeft.
      std::u16string units(std::max<std::size_t>(buffer.size() / 3, 2), u'\0');
      DWORD got = 0;
      if (!::ReadConsoleW(in, units.data(), static_cast<DWORD>(units.size()), &got, nullptr)) {
        return fail(systemError("read stdin"));
      }
      // A line that starts with Ctrl+Z ends the input, as ReadFile has it.
      if (got == 0 || ((mode & ENABLE_LINE_INPUT) != 0 && units[0] == u'\x1A')) return 0;
      consoleInputEncoder.encode(std::u16string_view(units.data(), got), consoleInputLeft);
    }
    const std::size_t n = std::min(buffer.size(), consoleInputLeft.size());
    std::copy_n(consoleInputLeft.begin(), n, buffer.begin());
    consoleInputLeft.erase(0, n);
    return n;
  }
  DWORD got = 0;
  if (!::ReadFile(in, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return 0;
    return fail(systemError("read stdin"));
  }
  return static_cast<std::size_t>(got);
}

Result<> writeStdout(ByteView data) {
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (isConsole(out)) return writeConsole(out, consoleStdout, data);
  std::size_t done = 0;
  while (done < data.size()) {
    DWORD wrote = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1 << 20));
    if (!::WriteFile(out, data.data() + done, want, &wrote, nullptr)) return fail(systemError("write stdout"));
    done += wrote;
  }
  return {};
}

namespace detail {
namespace {

// Waits on the console input handle, which is signalled while input events
// are queued. Events that a read would not turn into bytes (focus, mouse,
// window size, key releases) are taken off the queue here, so the read that
// follows a successful wait finds a key press.
class ConsoleWaiter final : public StdinWaiter {
 public:
  ConsoleWaiter() : stop_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~ConsoleWaiter() override {
    if (stop_ != nullptr) ::CloseHandle(stop_);
  }

  bool wait() override {
    if (consoleInputWaiting()) return ::WaitForSingleObject(stop_, 0) != WAIT_OBJECT_0;
    HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (!::GetConsoleMode(in, &mode)) return ::WaitForSingleObject(stop_, 0) != WAIT_OBJECT_0;
    HANDLE handles[2] = {stop_, in};
    for (;;) {
      DWORD which = ::WaitForMultipleObjects(2, handles, FALSE, INFINITE);
      if (which == WAIT_OBJECT_0) return false;
      if (which != WAIT_OBJECT_0 + 1) return true;  // the read reports what is wrong
      INPUT_RECORD records[64];
      DWORD count = 0;
      if (!::PeekConsoleInputW(in, records, 64, &count)) return true;
      bool keyPressed = false;
      for (DWORD i = 0; i < count; ++i) {
        if (records[i].EventType == KEY_EVENT && records[i].Event.KeyEvent.bKeyDown) keyPressed = true;
      }
      if (keyPressed || count == 0) return true;
      ::ReadConsoleInputW(in, records, count, &count);  // nothing a read would return
    }
  }

  void wake() override { ::SetEvent(stop_); }

 private:
  HANDLE stop_;
};

}  // namespace

std::unique_ptr<StdinWaiter> openStdinWaiter() { return std::make_unique<ConsoleWaiter>(); }
// A key press without a character (Shift alone) leaves the read waiting for
// the next one; such a thread is left to end with the process.
bool wakeIsReliable() { return false; }

}  // namespace detail

// The console's input handle cannot be waited for by the io thread.
std::shared_ptr<InputReader> openStdinReader(boost::asio::any_io_executor executor) {
  return detail::openThreadInputReader(std::move(executor));
}

// Console output is written in place (writeStdout).
std::unique_ptr<OutputWriter> openStdoutWriter(boost::asio::any_io_executor) { return nullptr; }
}  // namespace tarnwick::platform
