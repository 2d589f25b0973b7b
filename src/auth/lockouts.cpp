// Login lockouts. Stale entries are purged when failures are recorded and ended locks when
// they are asked about, so no timer is needed.
#include "auth/lockouts.hpp"

#include <algorithm>

namespace vestrel::auth {

Lockouts::Lockouts(Now now, std::size_t max_entries)
    : now_(now ? std::move(now) : Now(Clock::now)), max_entries_(std::max<std::size_t>(1, max_entries)) {}

bool Lockouts::locked_now(std::string_view key, Instant now) {
  auto it = entries_.find(key);
  if (it == entries_.end() || !it->second.locked_until) return false;
  if (now < *it->second.locked_until) return true;
  entries_.erase(it);
  return false;
}

bool Lockouts::is_locked(std::string_view key) {
  std::lock_guard lock(mutex_);
  return locked_now(key, now_());
}

void Lockouts::count_failure(std::string_view key, Instant now) {
  std::erase_if(entries_, [&](const auto& kv) {
    const Entry& e = kv.second;
    if (e.locked_until) return now >= *e.locked_until;
    return now - e.window_start > kWindow;
  });
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    if (entries_.size() >= max_entries_) {
      auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
        return a.second.window_start < b.second.window_start;
      });
      entries_.erase(oldest);
    }
    it = entries_.emplace(std::string(key), Entry{now, std::nullopt, 0}).first;
  }
  Entry& e = it->second;
  ++e.failures;
  if (e.failures >= kMaxFailures) e.locked_until = now + kLockFor;
}

void Lockouts::record_failure(std::string_view key) {
  Instant now = now_();
  std::lock_guard lock(mutex_);
  count_failure(key, now);
}

bool Lockouts::begin_attempt(std::string_view key) {
  Instant now = now_();
  std::lock_guard lock(mutex_);
  if (locked_now(key, now)) return false;
  count_failure(key, now);
  return true;
}

void Lockouts::clear(std::string_view key) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it != entries_.end()) entries_.erase(it);
}

std::optional<Lockouts::Entry> Lockouts::entry(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::size_t Lockouts::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace vestrel::auth
