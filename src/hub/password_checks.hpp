// Password checks (Argon2id, deliberately slow and memory-hungry) on a small
// pool of their own, behind a short queue: a burst of sign-ins waits for
// these threads alone, never for the pool every store call uses, and past
// the queue's length is refused at once rather than held in memory.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstddef>
#include <optional>
#include <string>

namespace tarnwick::hub {

class PasswordChecks {
 public:
  // `threads` checks run at once; up to `queued` more wait their turn.
  PasswordChecks(std::size_t threads, std::size_t queued);
  ~PasswordChecks();

  // Whether the password matches the stored hash; nothing when the queue
  // is full (the caller answers 503 and the client tries again later).
  // Called on the io thread.
  boost::asio::awaitable<std::optional<bool>> verify(std::string storedHash, std::string password);

 private:
  boost::asio::thread_pool pool_;
  std::size_t limit_;
  std::size_t waiting_ = 0;  // checks running or queued (io thread only)
};

}  // namespace tarnwick::hub
