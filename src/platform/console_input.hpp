// Windows: the console half of the threaded InputReader
// (console_input_windows.cpp): waiting until standard input has something
// to read, in a way another thread can interrupt.
#pragma once

#include <memory>

namespace tarnwick::platform::detail {

class StdinWaiter {
 public:
  virtual ~StdinWaiter() = default;
  // Blocks until a read of standard input would not wait (input, end of
  // input or an error is there): true; or until wake() was called: false.
  virtual bool wait() = 0;
  // Ends a wait in progress and every later one. Any thread.
  virtual void wake() = 0;
};

std::unique_ptr<StdinWaiter> openStdinWaiter();

}  // namespace tarnwick::platform::detail
