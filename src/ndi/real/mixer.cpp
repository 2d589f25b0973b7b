// The audio mixer: sample queues, the resampler with its drift control, the block maker, the
// input and output threads of a mix, and building a mix channel.
#include "ndi/real/mixer.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "ndi/real/capture.hpp"
#include "ndi/real/thread.hpp"
#include "util/quoted.hpp"

namespace vestrel::ndi::real {

namespace {

// The longest an input thread sits in one capture call, and so about how late it can notice the
// stop flag there.
constexpr std::uint32_t kInputCaptureMs = 100;
constexpr int kVideoCaptureMs = 5;
constexpr auto kIdleSleep = std::chrono::milliseconds(2);
constexpr auto kBlockTime = std::chrono::milliseconds(10);
// How late the output may run before missed blocks are dropped instead of being sent back to back.
constexpr auto kSkipAfter = std::chrono::milliseconds(50);
constexpr double kOutputRate = 48'000;

// A negative count becomes 0; a bare cast would turn -1 into 4294967295.
std::uint32_t counted(int n) { return n < 0 ? 0u : static_cast<std::uint32_t>(n); }

}  // namespace

// ---- queues ----

void SampleQueue::grow() {
  // Storage goes 4096, 8192, 16384, 32768, then 48000, where the cap cuts the doubling short.
  const std::size_t cap = std::min(kCapacity, std::max<std::size_t>(4096, buf_.size() * 2));
  std::vector<float> next(cap);
  // Copying in age order unwraps the ring, which is why the head can restart at 0.
  for (std::size_t i = 0; i < size_; ++i) next[i] = peek(i);
  buf_.swap(next);
  head_ = 0;
}

void SampleQueue::push(float v) {
  // Also true for a new queue, where both sizes are 0, so the first push allocates.
  if (size_ == buf_.size()) {
    if (buf_.size() == kCapacity) {
      buf_[head_] = v;  // full: the oldest makes room
      if (++head_ == buf_.size()) head_ = 0;
      return;
    }
    grow();
  }
  std::size_t tail = head_ + size_;
  // One subtraction is enough: head and size are both below the storage size here, so their sum is
  // below twice that.
  if (tail >= buf_.size()) tail -= buf_.size();
  buf_[tail] = v;
  ++size_;
}

// Copies in two runs because the samples may wrap. With 4096 slots, head 4000 and 480 samples
// taken, 96 come from the end and 384 from the start, leaving head at 384.
void SampleQueue::pop_into(float* out, std::size_t count) {
  const std::size_t taken = std::min(count, size_);
  const std::size_t first = std::min(taken, buf_.size() - head_);
  std::copy_n(buf_.data() + head_, first, out);
  std::copy_n(buf_.data(), taken - first, out + first);
  std::fill(out + taken, out + count, 0.0f);
  // The zero case is kept apart because a queue never pushed to has no storage, and the modulo
  // would divide by zero.
  head_ = taken == 0 ? head_ : (head_ + taken) % buf_.size();
  size_ -= taken;
}

// Adds empty queues and leaves existing ones alone. The caller holds the ring's mutex, as the
// output thread reads the same fields.
void MixRing::ensure(std::size_t n) {
  if (channels >= n) return;
  queues.resize(n);
  channels = n;
}

// ---- resampling ----

void MixResampler::reset(MixRing& ring) {
  // Queued audio is thrown away and each queue gets the same cushion of 1920 zeros, so the output
  // has 40 ms in hand while input arrives. Call with the ring's mutex held.
  for (auto& q : ring.queues) {
    q.clear();
    for (int i = 0; i < static_cast<int>(kTargetFill); ++i) q.push(0.0f);
  }
  position_ = 0;
  fill_estimate_ = kTargetFill;
  correction_ = 0;
  ++resets_;
}

void MixResampler::feed(MixRing& ring, const PlanarView& frame, int sample_rate) {
  const std::size_t n = frame.samples, c = frame.channels;
  // Frames outside this range bypass the fill checks and the drift control; only the queue
  // capacity bounds them. The resampler's own state is left untouched.
  if (sample_rate < 8'000 || sample_rate > 192'000) {
    std::lock_guard lock(ring.mutex);
    ring.ensure(c);
    for (std::size_t k = 0; k < c; ++k)
      for (std::size_t i = 0; i < n; ++i) ring.queues[k].push(frame.at(k, i));
    return;
  }

  const double rate = sample_rate;
  // The last rate starts at 0, so the first frame always counts as a change and sets the ratio.
  const bool changed = std::abs(rate - last_rate_) > 0.5;
  // Input samples consumed per output sample: 44100 Hz gives 0.91875, 96000 Hz gives 2.
  if (changed) ratio_ = rate / kOutputRate;
  {
    std::lock_guard lock(ring.mutex);
    ring.ensure(c);
    if (!primed_ || changed) reset(ring);
    // Queue 0 alone is measured and speaks for every channel. The fill is read before this frame's
    // samples are added.
    double fill = static_cast<double>(ring.queues[0].size());
    if (fill < kMinFill || fill > kMaxFill) {
      reset(ring);
      fill = kTargetFill;
    }
    // Moves 2 % of the way per frame, so that bursts of arriving frames hardly show. With an
    // estimate of 1920 and a fill of 2420 it becomes 1930.
    fill_estimate_ += (fill - fill_estimate_) * 0.02;
    // The slowly summed part of the control, which settles on a lasting clock difference. Clamping
    // the sum itself keeps it from winding up beyond what the step may use.
    correction_ = std::clamp(correction_ + (fill_estimate_ - kTargetFill) * 4e-10, -0.0005, 0.0005);
    // At an estimate of 1930 the direct part is 10 * 2e-7 = 0.000002. A fuller queue gives a
    // larger step, hence fewer output samples, and the queue drains. The limit of 0.05 % is 24
    // samples per second at 48 kHz.
    const double d = std::clamp((fill_estimate_ - kTargetFill) * 2e-7 + correction_, -0.0005, 0.0005);
    const double step = std::max(ratio_ * (1 + d), 1e-6);

    // Every channel walks the same positions; one channel at a time keeps each plane hot.
    double end = position_;
    for (std::size_t k = 0; k < c; ++k) {
      auto& queue = ring.queues[k];
      double pos = position_;
      while (pos < static_cast<double>(n)) {
        const auto i = static_cast<std::size_t>(pos);
        // The next frame's first sample is not here yet, so past the last sample that one is held:
        // with 480 samples, position 479.5 yields sample 479 unchanged.
        const std::size_t j = std::min(i + 1, n - 1);
        const float f = static_cast<float>(pos - static_cast<double>(i));
        const float xi = frame.at(k, i), xj = frame.at(k, j);
        queue.push(xi + (xj - xi) * f);
        pos += step;
      }
      end = pos;
    }
    position_ = end;
  }
  // Carries the overshoot into the next frame, so the spacing runs on across the seam. At step
  // 0.91875, 4 input samples give 5 outputs, the walk ends at 4.59375, and the next frame starts
  // at 0.59375.
  position_ -= static_cast<double>(n);
  if (changed) last_rate_ = rate;
  primed_ = true;
}

// ---- blocks ----

MixBlock::MixBlock(std::vector<MixSlot> inputs, std::size_t out_channels)
    : inputs_(std::move(inputs)), out_channels_(out_channels), bus_(out_channels * kSamples) {
  // Reserved up front so that blocks of up to this many channels need no allocation while a ring
  // is locked.
  block_.reserve(kMaxAudioChannels * kSamples);
  values_.reserve(kMaxAudioChannels);
}

std::span<const float> MixBlock::make() {
  std::fill(bus_.begin(), bus_.end(), 0.0f);
  for (const auto& slot : inputs_) {
    std::size_t t;
    {
      // The lock covers only the pop; mixing works on the private copy, so the input thread is not
      // held up by it. A ring short of samples contributes zeros for the rest.
      std::lock_guard lock(slot.ring->mutex);
      t = slot.ring->channels;
      block_.resize(t * kSamples);
      for (std::size_t k = 0; k < t; ++k) slot.ring->queues[k].pop_into(block_.data() + k * kSamples, kSamples);
    }
    // This input has not delivered audio yet, so it has no channels to place.
    if (t == 0) continue;
    values_.resize(t);
    for (std::size_t i = 0; i < kSamples; ++i) {
      for (std::size_t k = 0; k < t; ++k) values_[k] = block_[k * kSamples + i];
      mix_place(bus_.data(), bus_.size(), kSamples, i, out_channels_, values_.data(), t, slot.input);
    }
  }
  // Limited once, after every input has been placed.
  for (auto& v : bus_) v = std::clamp(v, -1.0f, 1.0f);
  return bus_;
}

rt::AudioFrame mix_frame(std::span<const float> bus, std::size_t out_channels) {
  rt::AudioFrame f;
  f.sample_rate = 48'000;
  f.channels = static_cast<int>(out_channels);
  f.samples = static_cast<int>(MixBlock::kSamples);
  f.timecode = rt::kSynthesizeTimecode;
  f.fourcc = rt::fourcc::FLTp;
  // The frame borrows the bus memory, so it must be sent before the next make() overwrites it.
  f.data = reinterpret_cast<const std::uint8_t*>(bus.data());
  f.channel_stride = static_cast<int>(MixBlock::kSamples * 4);
  f.metadata = nullptr;
  f.timestamp = 0;
  return f;
}

// ---- threads ----

void mix_input_thread(std::shared_ptr<MixRing> ring, std::shared_ptr<ChannelShared> shared, RecvHandle receiver,
                      CaptureWatch watch) {
  MixResampler resampler;
  // Refers to the runtime, not to the handle, so it does not depend on the receiver staying alive.
  const rt::Runtime& ndi = receiver.runtime();
  while (!shared->stop.load()) {
    rt::VideoFrame video;
    rt::AudioFrame audio;
    rt::MetadataFrame metadata;
    const auto kind = ndi.NDIlib_recv_capture_v3(receiver.get(), &video, &audio, &metadata, kInputCaptureMs);
    if (kind == rt::FrameKind::Video) {
      ndi.NDIlib_recv_free_video_v2(receiver.get(), &video);
    } else if (kind == rt::FrameKind::Metadata) {
      ndi.NDIlib_recv_free_metadata(receiver.get(), &metadata);
    } else if (kind == rt::FrameKind::Audio) {
      // An unreadable frame is skipped but still freed below. Feeding comes before the free
      // because the view looks into the frame's memory.
      if (auto view = planar_view(audio)) resampler.feed(*ring, *view, audio.sample_rate);
      ndi.NDIlib_recv_free_audio_v3(receiver.get(), &audio);
    }
    if (const auto wait = watch.after(kind); wait.count() > 0) pause_unless(shared->stop, wait);
  }
  receiver.reset();
}

// One thread forwards video and sends audio every 10 ms. Audio sets the pace: each video wait is
// cut to the time left before the next block is due.
void mix_emit_thread(const rt::Runtime& ndi, MixBlock block, std::shared_ptr<ChannelShared> shared, RecvHandle video,
                     CaptureWatch watch) {
  using Clock = std::chrono::steady_clock;
  auto& senders = shared->senders;
  auto deadline = Clock::now() + kBlockTime;
  // After a capture that returned at once without a frame, the next waits until then.
  auto video_again = Clock::time_point{};
  while (!shared->stop.load()) {
    // Never wait past the deadline: a block leaves within about a millisecond of it.
    const auto left = deadline - Clock::now();
    if (video && left >= std::chrono::milliseconds(1) && Clock::now() >= video_again) {
      // With 3.7 ms left the capture waits 3 ms, with 9 ms left it waits 5. Under 1 ms the branch
      // below sleeps out the rest instead.
      const auto wait = std::min<std::int64_t>(
          kVideoCaptureMs, std::chrono::duration_cast<std::chrono::milliseconds>(left).count());
      rt::VideoFrame v;
      rt::AudioFrame a;
      rt::MetadataFrame m;
      const auto kind = ndi.NDIlib_recv_capture_v3(video.get(), &v, &a, &m, static_cast<std::uint32_t>(wait));
      if (kind == rt::FrameKind::Video) {
        {
          // Held through the send so that the sender cannot be taken away meanwhile. The frame is
          // the receiver's memory and is freed only afterwards.
          std::lock_guard lock(senders.mutex);
          if (senders.main) ndi.NDIlib_send_send_video_v2(senders.main.get(), &v);
        }
        ndi.NDIlib_recv_free_video_v2(video.get(), &v);
      } else if (kind == rt::FrameKind::Audio) {
        ndi.NDIlib_recv_free_audio_v3(video.get(), &a);
      } else if (kind == rt::FrameKind::Metadata) {
        ndi.NDIlib_recv_free_metadata(video.get(), &m);
      }
      // Noted as a time rather than slept here, since a sleep could overrun the audio deadline.
      if (const auto wait = watch.after(kind); wait.count() > 0) video_again = Clock::now() + wait;
    } else if (left > Clock::duration::zero()) {
      const auto idle = video && video_again > Clock::now() ? video_again : Clock::now() + kIdleSleep;
      std::this_thread::sleep_until(std::min(idle, deadline));
    }

    const auto now = Clock::now();
    if (now >= deadline) {
      const auto frame = mix_frame(block.make(), block.out_channels());
      {
        std::lock_guard lock(senders.mutex);
        if (senders.main) ndi.NDIlib_send_send_audio_v3(senders.main.get(), &frame);
      }
      deadline += kBlockTime;
      // Lateness up to 60 ms is caught up, one block per pass without waiting. At 80 ms late the
      // advanced deadline is still 70 ms behind, so the schedule restarts 10 ms from now.
      if (now > deadline + kSkipAfter) deadline = now + kBlockTime;
    }
    std::lock_guard lock(senders.mutex);
    shared->connections.store(senders.main ? counted(ndi.NDIlib_send_get_no_connections(senders.main.get(), 0)) : 0u);
  }
  video.reset();
}

// ---- building ----

NdiResult<std::unique_ptr<DaChannel>> DaChannel::create_mix(const rt::Runtime& ndi, const AmpEntry& entry, bool detached,
                                                            std::string_view destination, SilenceLimit silence) {
  const auto& p = entry.params;
  if (p.out_channels < 1 || p.out_channels > kMaxAudioChannels)
    return std::unexpected(NdiError::rejected("mix output channels must be 1..=64"));
  if (auto ok = check_bus({}, p.mix_inputs); !ok) return std::unexpected(ok.error());

  // Declared in this order so that a failure destroys input receivers, then the video
  // receiver, then the sender.
  SendHandle sender;
  // A detached mix has no sender; its threads run all the same, and the output thread skips each
  // send.
  if (!detached) {
    std::optional<std::string> groups;
    if (!p.groups.empty()) groups = p.groups;
    auto made = create_da_sender(ndi, entry.name, groups);
    if (!made) return std::unexpected(made.error());
    sender = std::move(*made);
  }
  RecvHandle video;
  if (!entry.source.empty()) {
    video = create_da_receiver(ndi, entry.source, false);
    if (!video) return std::unexpected(receiver_refused("mix video source", entry.source, destination));
  }
  std::vector<RecvHandle> receivers;
  std::vector<MixSlot> slots;
  // Receiver i and slot i belong to the same input; the thread loop below relies on matching
  // indexes.
  for (const auto& input : p.mix_inputs) {
    auto r = create_da_receiver(ndi, input.source, true);
    if (!r) return std::unexpected(receiver_refused("mix input", input.source, destination));
    receivers.push_back(std::move(r));
    slots.push_back({std::make_shared<MixRing>(), input});
  }

  auto shared = std::make_shared<ChannelShared>();
  shared->senders.main = std::move(sender);
  std::vector<std::jthread> threads;
  // Needed on any failure once a thread may run: the thread bodies ignore their stop token and
  // watch only this flag, so it must be set before the joins or they would never return.
  auto undo = [&] {
    shared->stop.store(true);
    for (auto& t : threads) t.join();
    threads.clear();
    receivers.clear();
    video.reset();
    detach_senders(shared->senders);
  };

  for (std::size_t i = 0; i < slots.size(); ++i) {
    auto t = spawn_named("ndi-mix-in", [ring = slots[i].ring, shared, r = std::move(receivers[i]),
                                        watch = CaptureWatch("vestrel-da", entry.name, slots[i].input.source, silence)](
                                           std::stop_token) mutable {
      mix_input_thread(std::move(ring), std::move(shared), std::move(r), std::move(watch));
    });
    if (!t) {
      undo();
      return std::unexpected(NdiError::runtime("spawn mix input: " + t.error()));
    }
    threads.push_back(std::move(*t));
  }
  // Only emptied handles remain, as each receiver has moved into its thread.
  receivers.clear();

  // The copied slots share their rings with the input threads. The runtime is captured by
  // reference and must outlive this thread.
  auto emit = spawn_named("ndi-mix-emit", [&ndi, block = MixBlock(slots, p.out_channels), shared, v = std::move(video),
                                           watch = CaptureWatch("vestrel-da", entry.name, entry.source, silence)](
                                              std::stop_token) mutable {
    mix_emit_thread(ndi, std::move(block), std::move(shared), std::move(v), std::move(watch));
  });
  if (!emit) {
    undo();
    return std::unexpected(NdiError::runtime("spawn mix emit: " + emit.error()));
  }
  threads.push_back(std::move(*emit));
  return std::make_unique<DaChannel>(entry, std::move(shared), std::move(threads));
}

}  // namespace vestrel::ndi::real
