#include "hub/limits.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>

namespace tarnwick::hub {

std::string addressKey(std::string_view address) {
  boost::system::error_code ec;
  auto parsed = boost::asio::ip::make_address(std::string(address), ec);
  if (ec) return std::string(address);
  if (parsed.is_v4()) return parsed.to_string();
  auto v6 = parsed.to_v6();
  if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
  auto bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

std::optional<std::chrono::seconds> Throttle::wait(const std::string& key, Clock::time_point now) {
  const Entry* found = keys_.find(key);
  if (found == nullptr || now >= found->Until) return std::nullopt;
  return std::chrono::ceil<std::chrono::seconds>(found->Until - now);
}

void Throttle::count(const std::string& key, Clock::time_point now) {
  Entry* existing = keys_.find(key);
  Entry entry = existing ? *existing : Entry{};
  if (entry.Count > 0 && now - entry.Last > forget_ && now >= entry.Until) entry = Entry{};
  entry.Count++;
  entry.Last = now;
  if (entry.Count > free_) {
    const std::uint32_t doublings = std::min<std::uint32_t>(entry.Count - free_ - 1, 30);
    auto delay = std::min<std::chrono::seconds>(first_ * (std::int64_t{1} << doublings), longest_);
    entry.Until = now + delay;
  }
  // Kept while it still makes the key wait, or until it is forgotten.
  keys_.put(key, std::max(entry.Last + forget_, entry.Until), now) = entry;
}

void Throttle::giveBack(const std::string& key) {
  Entry* entry = keys_.find(key);
  if (entry == nullptr || entry->Count == 0) return;
  entry->Count--;
  // A wait that only attempts since given back had earned ends with them.
  if (entry->Count <= free_) entry->Until = Clock::time_point{};
}

bool PollPacer::tooSoon(const std::string& key, Clock::time_point now, std::chrono::seconds interval) {
  const Clock::time_point* last = last_.find(key);
  // A second's grace: the agent's own sleep and the request take time.
  return last != nullptr && now - *last < interval - std::chrono::seconds(1);
}

void PollPacer::noted(const std::string& key, Clock::time_point now, Clock::time_point expires) {
  last_.put(key, expires, now) = now;
}

void PendingCodes::prune(Clock::time_point now) {
  while (!places_.empty() && places_.front().first <= now) {
    auto found = byAddress_.find(places_.front().second);
    if (found != byAddress_.end() && --found->second == 0) byAddress_.erase(found);
    places_.pop_front();
  }
}

bool PendingCodes::take(const std::string& address, Clock::time_point now, Clock::time_point expires) {
  prune(now);
  if (places_.size() >= total_) return false;
  std::size_t& held = byAddress_[address];
  if (held >= perAddress_) return false;
  ++held;
  places_.emplace_back(expires, address);
  return true;
}

}  // namespace tarnwick::hub
