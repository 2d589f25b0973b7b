// The audio mixer: per input a ring of 48 kHz sample queues fed by a resampler whose drift
// control keeps about 40 ms queued, and a block maker that pops 10 ms from every ring onto
// one bus. Both are plain objects (no thread, clock or NDI call); the mixer's threads drive
// them, and tests and benchmarks drive them on a clock of their own.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "ndi/audio.hpp"
#include "ndi/real/capture.hpp"
#include "ndi/real/da_channel.hpp"

namespace vestrel::ndi::real {

// One channel's samples, oldest first; pushing onto a full queue drops the oldest. Its
// storage grows by doubling up to the capacity and is then reused.
class SampleQueue {
 public:
  static constexpr std::size_t kCapacity = 48'000;

  void push(float v);
  // The oldest `count` samples into `out`, zeros for those missing.
  void pop_into(float* out, std::size_t count);
  std::size_t size() const { return size_; }
  void clear() { head_ = size_ = 0; }
  // The i-th oldest sample (tests).
  float peek(std::size_t i) const { return buf_[(head_ + i) % buf_.size()]; }

 private:
  void grow();

  std::vector<float> buf_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

// The queues of one input, one per channel it has shown; a ring never loses channels.
struct MixRing {
  std::mutex mutex;
  std::vector<SampleQueue> queues;
  std::size_t channels = 0;

  void ensure(std::size_t n);
};

// The input side of one mix input: frames at 8 000-192 000 Hz resampled to 48 kHz under the
// drift control, others queued as they are. The caller's frame must be readable
// (`planar_view`).
class MixResampler {
 public:
  static constexpr double kTargetFill = 1920;  // 40 ms
  static constexpr std::size_t kMinFill = 480;
  static constexpr std::size_t kMaxFill = 25'920;

  // Queues one frame into the ring, taking the ring's lock for the whole frame.
  void feed(MixRing& ring, const PlanarView& frame, int sample_rate);

  double position() const { return position_; }
  double fill_estimate() const { return fill_estimate_; }
  double correction() const { return correction_; }
  double ratio() const { return ratio_; }
  bool primed() const { return primed_; }
  // Ring resets so far (first frame, rate changes, fill out of bounds).
  std::uint64_t resets() const { return resets_; }

 private:
  void reset(MixRing& ring);

  double position_ = 0;
  double fill_estimate_ = kTargetFill;
  double correction_ = 0;
  double ratio_ = 1.0;
  double last_rate_ = 0;
  bool primed_ = false;
  std::uint64_t resets_ = 0;
};

// One input of a mix as the block maker sees it.
struct MixSlot {
  std::shared_ptr<MixRing> ring;
  MixInput input;
};

// The output side of a mix: one 480-sample block of every input placed on a bus of
// `out_channels`, limited to ±1.0.
class MixBlock {
 public:
  static constexpr std::size_t kSamples = 480;

  MixBlock(std::vector<MixSlot> inputs, std::size_t out_channels);
  // Pops one block from every ring; the bus, channel-major, valid until the next call.
  std::span<const float> make();
  std::size_t out_channels() const { return out_channels_; }

 private:
  std::vector<MixSlot> inputs_;
  std::size_t out_channels_;
  std::vector<float> bus_;
  std::vector<float> block_;   // one input's channels, 480 samples each
  std::vector<float> values_;  // one sample of one input
};

// The audio frame of one block: 48 000 Hz, 480 samples, FLTp, stride 1920, the timecode left
// to the runtime, timestamp 0.
rt::AudioFrame mix_frame(std::span<const float> bus, std::size_t out_channels);

void mix_input_thread(std::shared_ptr<MixRing> ring, std::shared_ptr<ChannelShared> shared, RecvHandle receiver,
                      CaptureWatch watch);
void mix_emit_thread(const rt::Runtime& ndi, MixBlock block, std::shared_ptr<ChannelShared> shared, RecvHandle video,
                     CaptureWatch watch);

}  // namespace vestrel::ndi::real
