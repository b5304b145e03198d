#include "platform/interrupt.hpp"

#include <windows.h>

#include <atomic>

namespace tarnwick::platform {
namespace {

std::atomic<bool> pending{false};

// Runs on a thread the console starts for the event: note it and say it is
// handled, so the process is not ended now.
BOOL WINAPI noteControlEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      pending = true;
      return TRUE;
    default:  // closing the console, logoff, shutdown: cannot be held back
      return FALSE;
  }
}

}  // namespace

InterruptDeferral::InterruptDeferral() {
  pending = false;
  SetConsoleCtrlHandler(noteControlEvent, TRUE);
}

InterruptDeferral::~InterruptDeferral() {
  SetConsoleCtrlHandler(noteControlEvent, FALSE);
  if (pending.exchange(false)) ExitProcess(STATUS_CONTROL_C_EXIT);
}

}  // namespace tarnwick::platform
