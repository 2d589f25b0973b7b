// The login lockout table: failed logins counted per client key on the monotonic clock, so
// that repeated guessing from one client is locked out for a while.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "util/clock.hpp"

namespace vestrel::auth {

// Hash and equality that let a map keyed by std::string be searched with a string_view.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
struct TextEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};

class Lockouts {
 public:
  using Clock = util::MonotonicClock;
  using Instant = util::Instant;
  using Now = std::function<Instant()>;

  static constexpr std::chrono::seconds kWindow{300};
  static constexpr std::chrono::seconds kLockFor{300};
  static constexpr std::uint32_t kMaxFailures = 10;
  // Keys come from the network; the table must not grow without bound when many addresses
  // fail at once. The entry whose window began first makes room.
  static constexpr std::size_t kMaxEntries = 8192;

  struct Entry {
    Instant window_start;
    std::optional<Instant> locked_until;
    std::uint32_t failures = 0;
  };

  explicit Lockouts(Now now = Clock::now, std::size_t max_entries = kMaxEntries);

  // True while the key's lock runs; an ended lock removes the key's entry.
  bool is_locked(std::string_view key);
  // Counts one failure for the key (after purging stale entries); the tenth within the window
  // locks the key, and a failure during a lock starts the lock again.
  void record_failure(std::string_view key);
  // Forgets the key.
  void clear(std::string_view key);

  // One login attempt, counted before its password is checked so that concurrent guesses
  // cannot all pass the lock test together: false (nothing counted) while the key is locked,
  // else the attempt is recorded as a failure and true is returned. A right password then
  // calls `clear`.
  bool begin_attempt(std::string_view key);

  // The key's entry, for tests and diagnostics.
  std::optional<Entry> entry(std::string_view key) const;
  std::size_t size() const;

 private:
  bool locked_now(std::string_view key, Instant now);  // caller holds the mutex
  void count_failure(std::string_view key, Instant now);

  Now now_;
  std::size_t max_entries_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry, TextHash, TextEq> entries_;
};

}  // namespace vestrel::auth
