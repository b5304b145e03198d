#include "hub/limits.hpp"

#include <algorithm>

namespace tarnwick::hub {
namespace {

// Past this many keys, keys that have nothing left to say are dropped, so
// that a flood of addresses cannot grow the table without bound.
constexpr std::size_t kPruneAbove = 10000;

template <class Map, class Stale>
void prune(Map& map, Stale stale) {
  if (map.size() <= kPruneAbove) return;
  std::erase_if(map, stale);
}

}  // namespace

std::optional<std::chrono::seconds> Throttle::wait(const std::string& key, Clock::time_point now) const {
  auto found = keys_.find(key);
  if (found == keys_.end() || now >= found->second.Until) return std::nullopt;
  return std::chrono::ceil<std::chrono::seconds>(found->second.Until - now);
}

void Throttle::count(const std::string& key, Clock::time_point now) {
  prune(keys_, [&](const auto& item) { return now - item.second.Last > forget_ && now >= item.second.Until; });
  Entry& entry = keys_[key];
  if (entry.Count > 0 && now - entry.Last > forget_) entry = Entry{};
  entry.Count++;
  entry.Last = now;
  if (entry.Count <= free_) return;
  const std::uint32_t doublings = std::min<std::uint32_t>(entry.Count - free_ - 1, 30);
  auto delay = std::min<std::chrono::seconds>(first_ * (std::int64_t{1} << doublings), longest_);
  entry.Until = now + delay;
}

bool PollPacer::tooSoon(const std::string& key, Clock::time_point now, std::chrono::seconds interval) {
  prune(last_, [&](const auto& item) { return now - item.second > std::chrono::minutes(15); });
  auto [it, added] = last_.try_emplace(key, now);
  if (added) return false;
  // A second's grace: the agent's own sleep and the request take time.
  if (now - it->second < interval - std::chrono::seconds(1)) return true;
  it->second = now;
  return false;
}

}  // namespace tarnwick::hub
