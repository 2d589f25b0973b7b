// Source failover channels: one sender per output carrying the first healthy input of an
// ordered list, a pump thread "ndi-fo" that judges the active input from its frames and
// moves to the next one when it goes dead, black or frozen, and the bank that holds them.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ndi/backend.hpp"
#include "ndi/real/capture.hpp"
#include "ndi/real/handles.hpp"
#include "ndi/runtime.hpp"

namespace vestrel::ndi::real {

// Dead time and debounce of every failover channel of one engine, in milliseconds; each
// pump reads them afresh at every evaluation, so a change reaches running channels.
struct FoTiming {
  std::atomic<std::uint64_t> dead_ms{1200};
  std::atomic<std::uint64_t> debounce_ms{600};
};

// An input source with the URL the finder listed for it when the channel was made.
struct FoInput {
  std::string name;
  std::optional<std::string> url;
  bool operator==(const FoInput&) const = default;
};

enum class FoHealth : std::uint8_t { Starting = 0, Ok = 1, Black = 2, Freeze = 3, Dead = 4 };

// "starting", "ok", "black", "freeze", "dead"; any unknown code reads "starting".
std::string_view fo_health_text(std::uint8_t code);

inline constexpr std::uint32_t kFoBlackFrames = 30;
inline constexpr std::uint32_t kFoFrozenFrames = 150;
inline constexpr double kFoDarkLuma = 24.0;

// Mean luma over a grid of at most 33 × 33 samples: of the 4-byte RGB layouts, UYVY and
// UYVA, and the luma plane of NV12, I420, YV12, P216 and PA16 (a stride of 0 being width ×
// pixel size); nothing for any other layout or an inconsistent frame.
std::optional<double> fo_luma_mean(const rt::VideoFrame& frame);
// FNV-1a 64 over at most 511 evenly spaced bytes of the frame's first plane; 0 when none can
// be read.
std::uint64_t fo_sample_hash(const rt::VideoFrame& frame);

// What the pump learns from consecutive video frames of the active input.
struct FoJudge {
  std::uint32_t black_frames = 0;
  std::uint32_t frozen_frames = 0;
  std::uint64_t last_hash = 0;

  void judge(const rt::VideoFrame& frame);
  void reset() { *this = FoJudge{}; }
};

struct FoVerdict {
  FoHealth health = FoHealth::Starting;
  bool unhealthy = false;
};
// Dead before black before freeze.
FoVerdict fo_evaluate(bool dead, const FoJudge& judge);

// Destroys receivers that a pump let go of on short-lived threads of their own, so that a
// switch never waits for the runtime; the engine waits for the last of them at shutdown.
class ReceiverReaper : public std::enable_shared_from_this<ReceiverReaper> {
 public:
  void destroy(RecvHandle receiver);
  void wait_idle();

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t running_ = 0;
  friend void receiver_destroy_thread(std::shared_ptr<ReceiverReaper> reaper, RecvHandle receiver);
};
void receiver_destroy_thread(std::shared_ptr<ReceiverReaper> reaper, RecvHandle receiver);

// What a channel and its pump share; the pump writes, reports read without a lock.
struct FoCells {
  std::atomic<std::uint64_t> active{0};
  std::atomic<std::uint64_t> switches{0};
  std::atomic<std::uint32_t> connections{0};
  std::atomic<std::uint8_t> health{0};
  StopFlag stop;
};

class FoChannel {
 public:
  static NdiResult<std::unique_ptr<FoChannel>> create(const rt::Runtime& ndi, std::string name, std::vector<FoInput> inputs,
                                                      std::shared_ptr<const FoTiming> timing,
                                                      std::shared_ptr<ReceiverReaper> reaper);
  // Stops the pump and waits for it; the sender is gone when this returns.
  ~FoChannel();
  FoChannel(const FoChannel&) = delete;
  FoChannel& operator=(const FoChannel&) = delete;

  void request_stop() { cells_->stop.store(true); }
  const std::string& name() const { return name_; }
  const std::vector<FoInput>& resolved_inputs() const { return inputs_; }
  FoInfo info() const;

 private:
  FoChannel(std::string name, std::vector<FoInput> inputs, std::shared_ptr<FoCells> cells);
  std::string name_;
  std::vector<FoInput> inputs_;
  std::shared_ptr<FoCells> cells_;
  std::mutex pump_mutex_;
  std::optional<std::jthread> pump_;
};

// The pump body: forwards the active input's frames to `sender`, judges them and switches.
void fo_pump_thread(SendHandle sender, std::vector<FoInput> inputs, std::shared_ptr<FoCells> cells,
                    std::shared_ptr<const FoTiming> timing, std::shared_ptr<ReceiverReaper> reaper, std::string output);

// The running channels by output name (byte order).
class FoBank {
 public:
  std::shared_ptr<FoChannel> find(std::string_view name) const;
  // Inserts the channel; one of that name inserted meanwhile is returned to be stopped.
  std::shared_ptr<FoChannel> insert(std::shared_ptr<FoChannel> channel);
  std::shared_ptr<FoChannel> take(std::string_view name);
  std::vector<FoInfo> infos() const;
  // Takes every channel out, sets every stop flag, then waits for each pump: shutdown
  // waits about one capture time-out, not one per channel.
  void clear();

  // Held across a whole create, change of inputs or removal, so that two changes of one
  // output apply one after the other and a change never finds its channel missing midway.
  std::mutex& change_mutex() { return change_; }

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, std::shared_ptr<FoChannel>, std::less<>> channels_;
  std::mutex change_;
};

}  // namespace vestrel::ndi::real
