// One running amplifier channel, managed pump or mix: its receivers, senders, pump threads
// and counters; the NDI objects that channels, the mixer and failover outputs share; and the
// audio work of a pump (down-mix, embedding) on buffers kept for the pump's life.
#pragma once
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ndi/amplifier.hpp"
#include "ndi/backend.hpp"
#include "ndi/real/capture.hpp"
#include "ndi/real/handles.hpp"

namespace vestrel::ndi::real {

// Per audio frame the engine converts, embeds or mixes at most this much.
inline constexpr std::size_t kMaxAudioChannels = 64;
inline constexpr std::size_t kMaxAudioSamples = 262'144;

// Refuses a channel index outside the engine's audio bus, before anything is built.
NdiResult<> check_bus_channel(std::size_t channel);
// Every place the patches and inputs would put audio, checked with `check_bus_channel`.
NdiResult<> check_bus(const std::vector<ChannelPatch>& map, const std::vector<MixInput>& inputs);

// What a pump does, derived once from the definition.
struct PumpPlan {
  std::vector<ChannelPatch> map;  // embedding only
  std::size_t out_channels = 0;   // 1 + the widest out_ch of `map`, 0 when empty
  bool video = true;
  bool audio = true;
  bool split = false;
  bool embed = false;
  bool forward_metadata = false;
  std::optional<Downmix> downmix;

  static PumpPlan from_params(const AmpParams& params);
};

// The sender slot of a channel; both senders are absent while the channel is detached.
struct DaSenders {
  std::mutex mutex;
  SendHandle main;   // video, metadata, and audio unless split
  SendHandle audio;  // the audio sender of a split channel
};

// What a channel shares with its threads.
struct ChannelShared {
  std::atomic<std::uint32_t> connections{0};
  std::atomic<std::uint64_t> dropped{0};
  StopFlag stop;
  DaSenders senders;
};

// A planar float frame as the engine reads it: channels and samples already limited, planes
// `stride` bytes apart.
struct PlanarView {
  const std::uint8_t* data = nullptr;
  std::size_t channels = 0;
  std::size_t samples = 0;
  std::uint64_t stride = 0;

  const std::uint8_t* plane(std::size_t k) const { return data + k * stride; }
  float at(std::size_t k, std::size_t i) const {
    float v;
    std::memcpy(&v, plane(k) + i * 4, 4);
    return v;
  }
};

// The readable view of a frame, or nothing for audio the engine does not convert: not FLTp,
// no channel, no sample, no data, or a positive stride too short for its samples.
std::optional<PlanarView> planar_view(const rt::AudioFrame& frame);

// The down-mix and embedding of a pump. Each returns the frame to send in place of the given
// one, pointing into buffers that stay valid until the next call, or null when the frame
// goes out unchanged. Sends are synchronous, so the buffers are reused frame after frame.
class PumpAudio {
 public:
  explicit PumpAudio(const PumpPlan& plan);

  const rt::AudioFrame* downmix(const rt::AudioFrame& in, Downmix d);
  const rt::AudioFrame* embed(const rt::AudioFrame& in);

 private:
  const rt::AudioFrame* output(const rt::AudioFrame& in, std::size_t channels, std::size_t samples);

  MixInput embed_input_;
  std::size_t embed_channels_ = 0;
  std::vector<float> out_;
  std::vector<float> values_;
  rt::AudioFrame frame_;
};

// One NDI sender without clocking: frames leave as the pump forwards them.
NdiResult<SendHandle> create_da_sender(const rt::Runtime& ndi, std::string_view name, const std::optional<std::string>& groups);
// One receiver "vestrel-da" on the named source; empty when the runtime refuses it.
RecvHandle create_da_receiver(const rt::Runtime& ndi, std::string_view source, bool audio_only);
// The error of a receiver the runtime refused: `what` of the amplifier ("amplifier source",
// "mix input", ...) or, for a destination's managed pump, the receiver of that destination.
NdiError receiver_refused(std::string_view what, std::string_view source, std::string_view destination);
// Sets the sender's failover source, or clears it without one.
void set_sender_failover(const rt::Runtime& ndi, rt::SendInstance* sender, const std::optional<std::string>& source,
                         const std::optional<std::string>& url);

// Per pass, a pump takes at most this many frames waiting on its auxiliary source.
inline constexpr int kMaxAuxDrain = 16;

// What a pump thread owns; its receivers go with it.
struct PumpContext {
  PumpPlan plan;
  std::shared_ptr<ChannelShared> shared;
  RecvHandle source;
  RecvHandle aux;
  // For the pump's log lines: its output, its source and its auxiliary source.
  std::string output;
  std::string source_name;
  std::string aux_name;
  SilenceLimit silence;
};
void da_pump_thread(PumpContext ctx);

class DaChannel {
 public:
  // The channel of a non-mix definition, with its senders unless detached. `destination` names
  // the destination whose managed pump this is, for the errors; empty for an amplifier.
  // `silence`: after how long without frames its receivers report their source silent.
  static NdiResult<std::unique_ptr<DaChannel>> create(const rt::Runtime& ndi, const AmpEntry& entry, bool detached,
                                                      std::string_view destination = {}, SilenceLimit silence = {});
  // The channel of a mix definition (see mixer.hpp).
  static NdiResult<std::unique_ptr<DaChannel>> create_mix(const rt::Runtime& ndi, const AmpEntry& entry, bool detached,
                                                          std::string_view destination = {}, SilenceLimit silence = {});

  DaChannel(AmpEntry entry, std::shared_ptr<ChannelShared> shared, std::vector<std::jthread> threads);
  // Teardown: stop, join every thread (each destroys its receivers), then the senders.
  ~DaChannel();
  DaChannel(const DaChannel&) = delete;
  DaChannel& operator=(const DaChannel&) = delete;

  // Destroys the senders; receivers and threads keep running.
  static void detach_senders(DaSenders& senders);
  // Sets the stop flag without waiting, so that many channels can wind down together.
  void request_stop() { shared_->stop.store(true); }

  const AmpEntry& entry() const { return entry_; }
  // Receivers connected to the channel's main sender, as its pump last measured.
  std::uint32_t connections() const { return shared_->connections.load(std::memory_order_relaxed); }
  std::uint64_t dropped() const { return shared_->dropped.load(std::memory_order_relaxed); }
  DaSenders& senders() { return shared_->senders; }

 private:
  AmpEntry entry_;
  std::shared_ptr<ChannelShared> shared_;
  std::mutex threads_mutex_;
  std::vector<std::jthread> threads_;
};

}  // namespace vestrel::ndi::real
