// The platform half of InputReader: waiting until standard input has
// something to read, in a way another thread can interrupt.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <memory>

#include "platform/console.hpp"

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

// Whether a thread blocked in wait() or in the read after it always returns
// soon after wake(); when not, the reader thread is left to end by itself.
bool wakeIsReliable();

// The InputReader that waits and reads on a thread of its own.
std::shared_ptr<InputReader> openThreadInputReader(boost::asio::any_io_executor executor);

}  // namespace tarnwick::platform::detail
