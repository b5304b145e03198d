// Limits on what one account, address or machine can make the hub do:
// failed logins and code entries, device-code requests, bell pushes, and
// polls faster than their interval. Per node and in memory: a node that
// restarts forgets them, which costs an attacker nothing he could not get
// from a second address.
//
// Every table here is filled by strangers, so each has a hard cap, and each
// costs O(log n) per request however it was filled: entries are kept in the
// order they expire too, and expired ones are dropped from the front of that
// order (at most once a second), never by a scan.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "hub/accounts.hpp"

namespace tarnwick::hub {

using Clock = std::chrono::steady_clock;

// The key that limits per address go by: an IPv4 address as it is, an IPv6
// address by its /64 (one subscriber usually holds a whole /64), an
// IPv4-mapped IPv6 address as IPv4. Text that is no address stays as it is.
std::string addressKey(std::string_view address);

// Entries by key, each with the time it may be forgotten; at most `cap` of
// them. When full, the entry that expires first makes room.
template <class Value>
class ExpiringTable {
 public:
  explicit ExpiringTable(std::size_t cap) : cap_(cap) {}

  Value* find(const std::string& key) {
    auto found = entries_.find(key);
    return found == entries_.end() ? nullptr : &found->second.Item;
  }
  // The entry for key (made when missing), to be kept until `expires`.
  Value& put(const std::string& key, Clock::time_point expires, Clock::time_point now) {
    pruneSoon(now);
    auto found = entries_.find(key);
    if (found == entries_.end()) {
      if (entries_.size() >= cap_ && !byExpiry_.empty()) erase(byExpiry_.begin()->second);
      found = entries_.try_emplace(key).first;
    } else {
      byExpiry_.erase({found->second.Expires, key});
    }
    found->second.Expires = expires;
    byExpiry_.emplace(expires, key);
    return found->second.Item;
  }
  void erase(const std::string& key) {
    auto found = entries_.find(key);
    if (found == entries_.end()) return;
    byExpiry_.erase({found->second.Expires, key});
    entries_.erase(found);
  }
  std::size_t size() const { return entries_.size(); }

 private:
  // Drops what has expired, from the front of the expiry order.
  void pruneSoon(Clock::time_point now) {
    if (now - lastPrune_ < std::chrono::seconds(1)) return;
    lastPrune_ = now;
    while (!byExpiry_.empty() && byExpiry_.begin()->first <= now) {
      const std::string key = byExpiry_.begin()->second;
      erase(key);
    }
  }

  struct Entry {
    Value Item{};
    Clock::time_point Expires;
  };
  std::size_t cap_;
  std::unordered_map<std::string, Entry> entries_;
  std::set<std::pair<Clock::time_point, std::string>> byExpiry_;
  Clock::time_point lastPrune_{};
};

// Counts events per key; past `free` events, each further one makes the key
// wait, twice as long as the last wait, from `first` up to `longest`. A key
// with no event for `forget` starts over.
//
// An attempt is counted before it is tried (parallel attempts get no more
// tries than one after the other) and given back when it succeeds.
class Throttle {
 public:
  Throttle(std::uint32_t free, std::chrono::seconds first, std::chrono::seconds longest, std::chrono::seconds forget,
           std::size_t cap = 100000)
      : free_(free), first_(first), longest_(longest), forget_(forget), keys_(cap) {}

  // How long the key must still wait, or nothing when it may go on.
  std::optional<std::chrono::seconds> wait(const std::string& key, Clock::time_point now);
  // One more event (an attempt, a failure, or a use that counts) for the key.
  void count(const std::string& key, Clock::time_point now);
  // Gives back one event counted for the key (an attempt that succeeded);
  // a wait ends when what is left is within the free events.
  void giveBack(const std::string& key);
  // Forgets the key (a successful login).
  void clear(const std::string& key) { keys_.erase(key); }
  std::size_t size() const { return keys_.size(); }

 private:
  struct Entry {
    std::uint32_t Count = 0;
    Clock::time_point Last;
    Clock::time_point Until;
  };
  std::uint32_t free_;
  std::chrono::seconds first_, longest_, forget_;
  ExpiringTable<Entry> keys_;
};

// Remembers when each pending device code last polled, so that a poll
// sooner than the interval is answered without a look-up. Only codes that
// exist are noted (a made-up code is never stored).
class PollPacer {
 public:
  explicit PollPacer(std::size_t cap = 20000) : last_(cap) {}

  // True when the code is known and polled less than `interval` ago.
  bool tooSoon(const std::string& key, Clock::time_point now, std::chrono::seconds interval);
  // Notes a poll of a code that exists, kept until `expires`.
  void noted(const std::string& key, Clock::time_point now, Clock::time_point expires);
  void forget(const std::string& key) { last_.erase(key); }
  std::size_t size() const { return last_.size(); }

 private:
  ExpiringTable<Clock::time_point> last_;
};

// Device codes handed out and not yet expired, per address and in all: a
// stranger cannot fill the store with pending logins.
class PendingCodes {
 public:
  PendingCodes(std::size_t perAddress, std::size_t total) : perAddress_(perAddress), total_(total) {}

  // Takes a place for a code from the address until `expires`; false when
  // the address or the hub has no place left.
  bool take(const std::string& address, Clock::time_point now, Clock::time_point expires);

 private:
  void prune(Clock::time_point now);

  std::size_t perAddress_, total_;
  std::unordered_map<std::string, std::size_t> byAddress_;
  // Places in the order they end (codes have one lifetime, so the order
  // they were taken in).
  std::deque<std::pair<Clock::time_point, std::string>> places_;
};

}  // namespace tarnwick::hub
