// Limits on what one account, address or machine can make the hub do:
// failed logins and code entries, device-code requests, bell pushes, and
// polls faster than their interval. Per node and in memory: a node that
// restarts forgets them, which costs an attacker nothing he could not get
// from a second address.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

namespace tarnwick::hub {

using Clock = std::chrono::steady_clock;

// Counts events per key; past `free` events, each further one makes the key
// wait, twice as long as the last wait, from `first` up to `longest`. A key
// with no event for `forget` starts over.
class Throttle {
 public:
  Throttle(std::uint32_t free, std::chrono::seconds first, std::chrono::seconds longest, std::chrono::seconds forget)
      : free_(free), first_(first), longest_(longest), forget_(forget) {}

  // How long the key must still wait, or nothing when it may go on.
  std::optional<std::chrono::seconds> wait(const std::string& key, Clock::time_point now) const;
  // One more event (a failure, or a use that counts) for the key.
  void count(const std::string& key, Clock::time_point now);
  // Forgets the key (a successful login).
  void clear(const std::string& key) { keys_.erase(key); }

 private:
  struct Entry {
    std::uint32_t Count = 0;
    Clock::time_point Last;
    Clock::time_point Until;
  };
  std::uint32_t free_;
  std::chrono::seconds first_, longest_, forget_;
  std::unordered_map<std::string, Entry> keys_;
};

// Remembers when each device code last polled, so that a poll sooner than
// the interval is answered without a look-up.
class PollPacer {
 public:
  // True when the key polled less than `interval` ago; otherwise notes now.
  bool tooSoon(const std::string& key, Clock::time_point now, std::chrono::seconds interval);

 private:
  std::unordered_map<std::string, Clock::time_point> last_;
};

}  // namespace tarnwick::hub
