// What a capturing loop does with a capture that brought no frame: a result other than a
// frame or `none` (a lost connection, a status change, a value we do not know) returns at
// once, so the loop waits before its next call, longer while the result repeats; a run of
// `error` is reported once per receiver, and its end once frames come back. A source that
// goes quiet without an error (every capture times out) is reported once it has been silent
// for longer than the silence limit, and its return too.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "ndi/runtime.hpp"
#include "util/backoff.hpp"

namespace vestrel::ndi::real {

// The first wait after a result without a frame, and the longest (one capture time-out).
inline constexpr auto kCaptureBackoffFirst = std::chrono::milliseconds(5);
inline constexpr auto kCaptureBackoffMost = std::chrono::milliseconds(100);

// Milliseconds of silence after which a receiver's source counts as gone quiet: the engine's
// failover dead threshold, which the operator may change while receivers run. Null: never.
using SilenceLimit = std::shared_ptr<const std::atomic<std::uint64_t>>;

class CaptureWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // `receiver` and `output` name the receiver in the log lines ("vestrel-da" of "DA Cam 1").
  CaptureWatch(std::string receiver, std::string output, std::string source, SilenceLimit silence = {});

  // The wait before the next capture after this result: zero after a frame or `none`.
  std::chrono::milliseconds after(rt::FrameKind kind, Clock::time_point now = Clock::now());
  // The receiver now listens to another source; a run reported for the former one ends quietly.
  void retarget(std::string source);
  bool lost() const { return warned_; }
  bool silent() const { return silent_warned_; }

 private:
  std::string receiver_;
  std::string output_;
  std::string source_;
  std::uint32_t errors_ = 0;   // consecutive `error` results
  // The wait after a result without a frame that returned at once, growing while they repeat.
  util::Backoff pause_{kCaptureBackoffFirst, kCaptureBackoffMost};
  bool warned_ = false;        // the current run of `error` was reported
  bool warned_unknown_ = false;
  SilenceLimit silence_;
  Clock::time_point last_frame_ = Clock::now();  // or since the receiver listens to its source
  bool silent_warned_ = false;                   // the current silence was reported
};

// The stop flag of a loop: read like an atomic boolean, and a wait on it ends as soon as it is
// set, so that a loop that waits stops at once and costs nothing while it waits.
class StopFlag {
 public:
  bool load() const { return set_.load(); }
  void store(bool value) {
    {
      std::lock_guard lock(mutex_);
      set_.store(value);
    }
    changed_.notify_all();
  }
  // Waits up to `span`; returns early once the flag is set.
  void wait_for(std::chrono::milliseconds span) const {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, span, [&] { return set_.load(); });
  }

 private:
  std::atomic<bool> set_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
};

// Waits `span`, ending early once `stop` is set.
inline void pause_unless(const StopFlag& stop, std::chrono::milliseconds span) { stop.wait_for(span); }

}  // namespace vestrel::ndi::real
