// Pieces shared by the WinHTTP request path and the WinHTTP WebSocket
// connection: error texts and a handle that one thread may
// close while another is blocked in a call on it.
#pragma once

#include "platform/process_windows.hpp"

#include <winhttp.h>

#include <mutex>
#include <string>
#include <string_view>

namespace tarnwick::net::winhttp {

// WinHTTP's (or the system's) text for an error code, without the final
// full stop.
std::string systemText(DWORD code);

// What the TLS check refused, from the flags WinHTTP reports for a secure
// failure (WINHTTP_CALLBACK_STATUS_SECURE_FAILURE).
std::string secureFailureText(DWORD flags);

// A WinHTTP handle that is closed exactly once, by whichever comes first:
// abort() from another thread (a watchdog, drop()), or the owner at the
// end. Blocking calls go through use(). abort() closes the handle at once,
// which is how WinHTTP cancels a synchronous call in progress, and marks it
// so that no later use() starts: a call never begins on a handle that was
// already closed (its value could by then belong to a newer handle of
// another thread). The one window left is the instant between use()
// releasing the lock and WinHTTP taking hold of the handle inside the call.
class GuardedHandle {
 public:
  GuardedHandle() = default;
  explicit GuardedHandle(HINTERNET handle) : handle_(handle) {}
  GuardedHandle(const GuardedHandle&) = delete;
  GuardedHandle& operator=(const GuardedHandle&) = delete;
  ~GuardedHandle() { close(); }

  // Installs the handle; false (and the handle closed) when abort() came
  // first.
  bool set(HINTERNET handle) {
    std::lock_guard lock(mu_);
    if (aborted_) {
      WinHttpCloseHandle(handle);
      return false;
    }
    handle_ = handle;
    return true;
  }

  // Runs f(handle) unless the handle was aborted or closed; then returns
  // `refused` and sets the last error to ERROR_WINHTTP_OPERATION_CANCELLED.
  template <class F, class R>
  R use(F&& f, R refused) {
    HINTERNET handle;
    {
      std::lock_guard lock(mu_);
      if (aborted_ || handle_ == nullptr) {
        SetLastError(ERROR_WINHTTP_OPERATION_CANCELLED);
        return refused;
      }
      handle = handle_;
      ++users_;
    }
    R result = f(handle);
    DWORD error = GetLastError();
    {
      std::lock_guard lock(mu_);
      // close() while this call ran left the closing to it.
      if (--users_ == 0 && aborted_ && handle_ != nullptr) {
        WinHttpCloseHandle(handle_);
        handle_ = nullptr;
      }
    }
    SetLastError(error);
    return result;
  }

  // Marks the handle aborted and closes it now, ending a call blocked on it.
  // Returns false when it had been aborted or closed before.
  bool abort() {
    std::lock_guard lock(mu_);
    if (aborted_) return false;
    aborted_ = true;
    if (handle_ != nullptr) {
      WinHttpCloseHandle(handle_);
      handle_ = nullptr;
    }
    return true;
  }

  bool aborted() const {
    std::lock_guard lock(mu_);
    return aborted_;
  }

  // Closes the handle unless a call is still running on it (then the call's
  // end closes it, as after abort()).
  void close() {
    std::lock_guard lock(mu_);
    aborted_ = true;
    if (users_ == 0 && handle_ != nullptr) {
      WinHttpCloseHandle(handle_);
      handle_ = nullptr;
    }
  }

 private:
  mutable std::mutex mu_;
  HINTERNET handle_ = nullptr;
  int users_ = 0;
  bool aborted_ = false;
};

}  // namespace tarnwick::net::winhttp
