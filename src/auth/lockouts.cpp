// Login lockouts. Stale entries are purged when failures are recorded and ended locks when
// they are asked about, so no timer is needed.
#include "auth/lockouts.hpp"

#include <algorithm>

namespace vestrel::auth {

// Counts login failures per key and locks a key for kLockFor once they reach kMaxFailures.
// begin_attempt charges an attempt as a failure up front, and clear takes the charge back after a
// success. One mutex guards the map. The limit is at least one entry, since eviction needs an
// entry to erase.
Lockouts::Lockouts(Now now, std::size_t max_entries)
    : now_(now ? std::move(now) : Now(Clock::now)), max_entries_(std::max<std::size_t>(1, max_entries)) {}

// The caller holds mutex_. Erasing an ended lock also drops its count, so the key starts again
// from zero.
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

// The caller holds mutex_. The window runs from the first failure and later ones do not extend it;
// a locked entry stays until its lock ends, however old its window.
void Lockouts::count_failure(std::string_view key, Instant now, std::optional<std::size_t> user) {
  std::erase_if(entries_, [&](const auto& kv) {
    const Entry& e = kv.second;
    if (e.locked_until) return now >= *e.locked_until;
    return now - e.window_start > kWindow;
  });
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    // When full, the entry with the oldest window makes room, even if it is locked.
    if (entries_.size() >= max_entries_) {
      auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
        return a.second.window_start < b.second.window_start;
      });
      entries_.erase(oldest);
    }
    it = entries_.emplace(std::string(key), Entry{now, std::nullopt, 0, {}}).first;
  }
  Entry& e = it->second;
  ++e.failures;
  if (user) {
    auto mine = std::find_if(e.by_user.begin(), e.by_user.end(), [&](const auto& u) { return u.first == *user; });
    if (mine == e.by_user.end()) {
      e.by_user.emplace_back(*user, 1);
    } else {
      ++mine->second;
    }
  }
  // A failure recorded during a lock pushes its end further out.
  if (e.failures >= kMaxFailures) e.locked_until = now + kLockFor;
}

namespace {
std::size_t user_hash(std::string_view user) { return std::hash<std::string_view>{}(user); }
}  // namespace

void Lockouts::record_failure(std::string_view key) {
  Instant now = now_();
  std::lock_guard lock(mutex_);
  count_failure(key, now);
}

// Checking and counting under one hold of the mutex keeps parallel attempts from passing together
// uncounted. The attempt that reaches the limit still gets true; the next is refused.
bool Lockouts::begin_attempt(std::string_view key) {
  Instant now = now_();
  std::lock_guard lock(mutex_);
  if (locked_now(key, now)) return false;
  count_failure(key, now);
  return true;
}

bool Lockouts::begin_attempt(std::string_view key, std::string_view user) {
  Instant now = now_();
  std::lock_guard lock(mutex_);
  if (locked_now(key, now)) return false;
  count_failure(key, now, user_hash(user));
  return true;
}

void Lockouts::clear(std::string_view key) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it != entries_.end()) entries_.erase(it);
}

// Takes back only this user's share: with 3 failures by one user and 2 by another, the first one's
// success leaves 2.
void Lockouts::clear(std::string_view key, std::string_view user) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  Entry& e = it->second;
  const std::size_t hash = user_hash(user);
  auto mine = std::find_if(e.by_user.begin(), e.by_user.end(), [&](const auto& u) { return u.first == hash; });
  if (mine == e.by_user.end()) return;
  e.failures -= std::min(e.failures, mine->second);
  e.by_user.erase(mine);
  if (e.failures == 0) {
    entries_.erase(it);
  } else if (e.failures < kMaxFailures) {
    // The attempt that just succeeded may itself have reached the limit.
    e.locked_until.reset();
  }
}

// Purges nothing, so the copy may show an expired window or an ended lock.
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
