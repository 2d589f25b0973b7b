// Amplifier channels: the plan of a pump, building and tearing down a channel, the pump thread
// and its audio work, and the sender and receiver that every channel kind creates.
#include "ndi/real/da_channel.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "ndi/real/capture.hpp"
#include "ndi/real/thread.hpp"
#include "util/quoted.hpp"

namespace vestrel::ndi::real {

namespace {

// The longest a pump sits in a capture on its main source before it looks at its stop flag again,
// and so a large part of what a teardown waits for. `kCaptureBackoffMost` is meant to equal it.
constexpr std::uint32_t kCaptureMs = 100;

// A negative count is taken as zero; a plain cast would turn -1 into 4294967295.
std::uint32_t counted(int n) { return n < 0 ? 0u : static_cast<std::uint32_t>(n); }

}  // namespace

// Valid indices run from 0 to `kMaxAudioChannels` - 1. The error is a rejection, not a runtime
// error, so add_amplifier returns it without logging.
NdiResult<> check_bus_channel(std::size_t channel) {
  if (channel < kMaxAudioChannels) return {};
  return std::unexpected(
      NdiError::rejected(fmt::format("audio channel {} is outside the {}-channel bus", channel, kMaxAudioChannels)));
}

// Stops at the first channel outside the bus and returns its error.
NdiResult<> check_bus(const std::vector<ChannelPatch>& map, const std::vector<MixInput>& inputs) {
  for (const auto& p : map)
    if (auto ok = check_bus_channel(p.out_ch); !ok) return ok;
  for (const auto& input : inputs) {
    // A map decides the placement alone; `out_channel` counts only without one.
    if (input.map.empty()) {
      if (auto ok = check_bus_channel(input.out_channel); !ok) return ok;
      continue;
    }
    // The call passes no inputs, so the recursion ends after one level.
    if (auto ok = check_bus(input.map, {}); !ok) return ok;
  }
  return {};
}

// Turns the parameters into the switches that the pump reads for each frame. What a case does not
// set keeps the default of PumpPlan, and options that belong to another kind are ignored.
PumpPlan PumpPlan::from_params(const AmpParams& p) {
  PumpPlan plan;
  switch (p.kind) {
    case AmpKind::Amplifier:
    case AmpKind::Mix: break;
    case AmpKind::AudioMux:
      switch (p.audio) {
        case AudioOp::Passthrough: break;
        case AudioOp::Embed:
          // The main source's own audio is switched off, as the audio on the output then comes
          // from the auxiliary source.
          plan.audio = false;
          plan.embed = true;
          plan.map = p.embed_map;
          break;
        case AudioOp::Remap: plan.downmix = p.downmix; break;
        case AudioOp::Strip: plan.audio = false; break;
      }
      break;
    case AmpKind::Remux:
      plan.forward_metadata = p.forward_metadata;
      switch (p.streams) {
        case StreamSel::Both: break;
        case StreamSel::VideoOnly: plan.audio = false; break;
        case StreamSel::AudioOnly: plan.video = false; break;
        case StreamSel::Split: plan.split = true; break;
      }
      break;
  }
  // The bus reaches up to the highest patched channel: patches to channels 0 and 5 need 5 + 1 = 6
  // channels. Without patches the default stands.
  for (const auto& patch : plan.map) plan.out_channels = std::max<std::size_t>(plan.out_channels, patch.out_ch + 1u);
  return plan;
}

// Checks a frame and describes its float planes without copying them. The view points into the
// frame's own memory, so it must not be used after the frame is freed.
std::optional<PlanarView> planar_view(const rt::AudioFrame& f) {
  if (f.fourcc != rt::fourcc::FLTp || f.channels < 1 || f.samples < 1 || !f.data) return std::nullopt;
  const auto samples = static_cast<std::uint64_t>(f.samples);
  // A plane shorter than its samples would have us read the next plane or past the frame.
  if (f.channel_stride > 0 && static_cast<std::uint64_t>(f.channel_stride) < samples * 4) return std::nullopt;
  PlanarView v;
  v.data = f.data;
  v.channels = std::min<std::size_t>(static_cast<std::size_t>(f.channels), kMaxAudioChannels);
  // Samples beyond the limit are ignored, but the stride below is worked out from the full count,
  // because the planes still lie that far apart. Without a given stride, 1920 samples put the next
  // plane 7680 bytes on.
  v.samples = std::min<std::size_t>(static_cast<std::size_t>(samples), kMaxAudioSamples);
  v.stride = f.channel_stride > 0 ? static_cast<std::uint64_t>(f.channel_stride) : samples * 4;
  return v;
}

// ---- audio work ----

PumpAudio::PumpAudio(const PumpPlan& plan)
    : embed_input_{std::string(), 0, plan.map, std::nullopt}, embed_channels_(plan.out_channels) {}

// Wraps `out_` in a frame that keeps the timing of the input. The result points into members of
// this object, so it holds only until the next conversion.
const rt::AudioFrame* PumpAudio::output(const rt::AudioFrame& in, std::size_t channels, std::size_t samples) {
  frame_ = rt::AudioFrame{};
  frame_.sample_rate = in.sample_rate;
  frame_.channels = static_cast<int>(channels);
  frame_.samples = static_cast<int>(samples);
  frame_.timecode = in.timecode;
  frame_.timestamp = in.timestamp;
  frame_.fourcc = rt::fourcc::FLTp;
  frame_.data = reinterpret_cast<const std::uint8_t*>(out_.data());
  // The planes in `out_` are packed without gaps, four bytes a sample: 1600 samples give a stride
  // of 6400.
  frame_.channel_stride = static_cast<int>(samples * 4);
  frame_.metadata = nullptr;
  return &frame_;
}

namespace {

// out[i] += plane[i] for the first n samples.
void add_plane(float* out, const std::uint8_t* plane, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    float v;
    // The plane is a byte pointer that need not be aligned for a float, hence the copy instead of
    // a cast.
    std::memcpy(&v, plane + i * 4, 4);
    out[i] += v;
  }
}

}  // namespace

// Returns null when the frame cannot be converted; the pump then sends the original frame.
const rt::AudioFrame* PumpAudio::downmix(const rt::AudioFrame& in, Downmix d) {
  auto view = planar_view(in);
  if (!view) return nullptr;
  const std::size_t n = view->samples, c = view->channels;
  switch (d) {
    case Downmix::Mono: {
      out_.assign(n, 0.0f);
      for (std::size_t k = 0; k < c; ++k) add_plane(out_.data(), view->plane(k), n);
      // The sum is divided by the channel count, giving the average: 0.6 and 0.2 add up to 0.8 and
      // come out as 0.4.
      const float scale = 1.0f / static_cast<float>(c);
      for (auto& v : out_) v *= scale;
      return output(in, 1, n);
    }
    case Downmix::Stereo: {
      out_.assign(2 * n, 0.0f);
      // A single channel goes to both sides. It also has to leave here, since the odd count below
      // would be 0 and the right side would be divided by it.
      if (c == 1) {
        add_plane(out_.data(), view->plane(0), n);
        add_plane(out_.data() + n, view->plane(0), n);
        return output(in, 2, n);
      }
      for (std::size_t k = 0; k < c; ++k) add_plane(out_.data() + (k % 2) * n, view->plane(k), n);
      // Even channels went left and odd ones right, and each side is averaged over its own count.
      // With five channels, 0, 2 and 4 are divided by 3, and 1 and 3 by 2.
      const float evens = static_cast<float>((c + 1) / 2), odds = static_cast<float>(c / 2);
      for (std::size_t i = 0; i < n; ++i) out_[i] /= evens;
      for (std::size_t i = n; i < 2 * n; ++i) out_[i] /= odds;
      return output(in, 2, n);
    }
    case Downmix::SwapLr: {
      // With one channel there is nothing to swap, and the frame goes out unchanged.
      if (c < 2) return nullptr;
      out_.assign(c * n, 0.0f);
      for (std::size_t k = 0; k < c; ++k) {
        // Only the first two channels trade places; channel 2 and up are copied to their own
        // position.
        const std::size_t from = k == 0 ? 1 : k == 1 ? 0 : k;
        add_plane(out_.data() + k * n, view->plane(from), n);
      }
      return output(in, c, n);
    }
  }
  return nullptr;
}

// Places the auxiliary audio on a bus of `embed_channels_` planes, one sample instant at a time.
// Null, for an empty bus or an unusable frame, makes the pump send the auxiliary frame as it came.
const rt::AudioFrame* PumpAudio::embed(const rt::AudioFrame& in) {
  if (embed_channels_ == 0) return nullptr;
  auto view = planar_view(in);
  if (!view) return nullptr;
  const std::size_t n = view->samples, c = view->channels;
  const std::size_t bus_len = embed_channels_ * n;
  // The buffer is reused between frames, so it is zeroed first; a channel that no patch reaches
  // would otherwise repeat old audio.
  out_.assign(bus_len, 0.0f);
  values_.resize(c);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t k = 0; k < c; ++k) values_[k] = view->at(k, i);
    mix_place(out_.data(), bus_len, n, i, embed_channels_, values_.data(), c, embed_input_);
  }
  // Values past full scale are cut: 1.5 becomes 1.0.
  for (auto& v : out_) v = std::clamp(v, -1.0f, 1.0f);
  return output(in, embed_channels_, n);
}

// ---- NDI objects ----

NdiResult<SendHandle> create_da_sender(const rt::Runtime& ndi, std::string_view name, const std::optional<std::string>& groups) {
  // The settings hold bare pointers into this copy and the one of the groups, so both have to live
  // until the create call returns.
  auto c_name = c_text(name);
  if (!c_name) return std::unexpected(NdiError::runtime("DA output name has NUL"));
  std::optional<std::string> c_groups;
  if (groups && !groups->empty()) {
    c_groups = c_text(*groups);
    if (!c_groups) return std::unexpected(NdiError::runtime("DA groups has NUL"));
  }
  rt::SendSettings settings;
  settings.ndi_name = c_name->c_str();
  settings.groups = c_groups ? c_groups->c_str() : nullptr;
  // Both clocks are off because the frames already arrive at the pace of their source. A clocked
  // send would block to keep time, and the pump sends while it holds the sender mutex.
  settings.clock_video = false;
  settings.clock_audio = false;
  SendHandle sender(ndi, ndi.NDIlib_send_create(&settings));
  if (!sender) return std::unexpected(NdiError::runtime("send_create failed for " + util::quoted(name)));
  return sender;
}

// Gives an empty handle both for a name with a NUL and for a refusal by the runtime. Callers test
// it and word the error with receiver_refused.
RecvHandle create_da_receiver(const rt::Runtime& ndi, std::string_view source, bool audio_only) {
  auto c_source = c_text(source);
  if (!c_source) return {};
  rt::RecvSettings settings;
  settings.source = {c_source->c_str(), nullptr};
  settings.color_format = rt::ColorFormat::Fastest;
  settings.bandwidth = audio_only ? rt::Bandwidth::AudioOnly : rt::Bandwidth::Highest;
  // Interlaced video is passed on as fields, without being made progressive on the way through.
  settings.allow_video_fields = true;
  settings.receiver_name = "vestrel-da";
  return RecvHandle(ndi, ndi.NDIlib_recv_create_v3(&settings));
}

// An empty destination means that the receiver belongs to an amplifier of the bank, so the message
// says which of its sources failed; otherwise it names the destination.
NdiError receiver_refused(std::string_view what, std::string_view source, std::string_view destination) {
  if (destination.empty()) return NdiError::runtime(fmt::format("recv create failed for {} {}", what, util::quoted(source)));
  return NdiError::runtime(fmt::format("recv create failed for the receiver of destination {} on source {}",
                                       util::quoted(destination), util::quoted(source)));
}

// No source clears the failover. A source name with a NUL leaves the earlier setting as it was,
// and a URL with one is dropped so that the name alone is used.
void set_sender_failover(const rt::Runtime& ndi, rt::SendInstance* sender, const std::optional<std::string>& source,
                         const std::optional<std::string>& url) {
  if (!source) {
    ndi.NDIlib_send_set_failover(sender, nullptr);
    return;
  }
  auto c_source = c_text(*source);
  if (!c_source) return;
  auto c_url = url ? c_text(*url) : std::nullopt;
  rt::SourceRef ref{c_source->c_str(), c_url ? c_url->c_str() : nullptr};
  ndi.NDIlib_send_set_failover(sender, &ref);
}

// ---- the pump ----

void da_pump_thread(PumpContext ctx) {
  // The context owns a share of this state, so the reference holds for as long as the thread runs.
  auto& shared = *ctx.shared;
  const auto& plan = ctx.plan;
  PumpAudio work(plan);
  const rt::Runtime& ndi = ctx.source.runtime();
  rt::RecvInstance* source = ctx.source.get();
  rt::RecvInstance* aux = ctx.aux.get();
  CaptureWatch watch("vestrel-da", ctx.output, ctx.source_name, ctx.silence);
  CaptureWatch aux_watch("vestrel-da", ctx.output, ctx.aux_name, ctx.silence);

  while (!shared.stop.load()) {
    rt::VideoFrame video;
    rt::AudioFrame audio;
    rt::MetadataFrame metadata;
    // Captured before the sender mutex is taken; otherwise attaching or detaching senders could
    // wait for a whole capture time-out.
    const auto kind = ndi.NDIlib_recv_capture_v3(source, &video, &audio, &metadata, kCaptureMs);
    {
      // Held from reading the handles to their last use, since detach_senders destroys them under
      // the same mutex and could otherwise do so in the middle of a send.
      std::lock_guard lock(shared.senders.mutex);
      rt::SendInstance* main = shared.senders.main.get();
      // In a split, audio goes to the second sender alone; if that one is missing, the audio is
      // dropped and does not fall back to the main sender.
      rt::SendInstance* audio_out = plan.split ? shared.senders.audio.get() : main;
      switch (kind) {
        case rt::FrameKind::Video:
          if (main && plan.video) ndi.NDIlib_send_send_video_v2(main, &video);
          // Each captured frame is handed back even if nothing was sent. A warm channel on standby
          // sends nothing, and its memory would grow with every frame it skipped.
          ndi.NDIlib_recv_free_video_v2(source, &video);
          break;
        case rt::FrameKind::Metadata:
          if (main && plan.forward_metadata) ndi.NDIlib_send_send_metadata(main, &metadata);
          ndi.NDIlib_recv_free_metadata(source, &metadata);
          break;
        case rt::FrameKind::Audio:
          if (main && plan.audio && !plan.embed && audio_out) {
            const rt::AudioFrame* converted = plan.downmix ? work.downmix(audio, *plan.downmix) : nullptr;
            ndi.NDIlib_send_send_audio_v3(audio_out, converted ? converted : &audio);
          }
          ndi.NDIlib_recv_free_audio_v3(source, &audio);
          break;
        default: break;
      }

      // The auxiliary source never holds up the main stream: take only what is waiting, and
      // no more than a bounded number of frames, so that a source that always has one ready
      // neither starves the main stream nor keeps the pump from seeing its stop flag.
      for (int taken = 0; aux && taken < kMaxAuxDrain && !shared.stop.load(); ++taken) {
        const auto got = ndi.NDIlib_recv_capture_v3(aux, &video, &audio, &metadata, 0);
        // Called for its reports alone; the wait it returns is dropped, because the drain ends at
        // the first result without a frame and the main capture sets the pace.
        aux_watch.after(got);
        if (got == rt::FrameKind::Video) {
          ndi.NDIlib_recv_free_video_v2(aux, &video);
        } else if (got == rt::FrameKind::Metadata) {
          ndi.NDIlib_recv_free_metadata(aux, &metadata);
        } else if (got == rt::FrameKind::Audio) {
          if (main) {
            const rt::AudioFrame* embedded = work.embed(audio);
            ndi.NDIlib_send_send_audio_v3(main, embedded ? embedded : &audio);
          }
          ndi.NDIlib_recv_free_audio_v3(aux, &audio);
        } else {
          break;
        }
      }

      // The time-out of 0 asks for the present number without waiting for a connection.
      shared.connections.store(main ? counted(ndi.NDIlib_send_get_no_connections(main, 0)) : 0u);
    }
    rt::FrameTotals total, dropped;
    ndi.NDIlib_recv_get_performance(source, &total, &dropped);
    // The runtime gives a running total, so the value is stored and not added up.
    shared.dropped.store(dropped.video < 0 ? 0u : static_cast<std::uint64_t>(dropped.video));
    // A capture that returned at once without a frame costs no processor time in a loop.
    if (const auto wait = watch.after(kind); wait.count() > 0) pause_unless(shared.stop, wait);
  }
  // The receivers end here, in the pump's own thread. The destructor joins this thread before it
  // detaches the senders, so receivers go before senders.
  ctx.aux.reset();
  ctx.source.reset();
}

// ---- the channel ----

DaChannel::DaChannel(AmpEntry entry, std::shared_ptr<ChannelShared> shared, std::vector<std::jthread> threads)
    : entry_(std::move(entry)), shared_(std::move(shared)), threads_(std::move(threads)) {}

// The order matters: the flag ends the loop, the join waits for it, and the senders go last, when
// no pump can use them. Setting the flag again after request_stop does no harm.
DaChannel::~DaChannel() {
  shared_->stop.store(true);
  {
    std::lock_guard lock(threads_mutex_);
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    threads_.clear();
  }
  detach_senders(shared_->senders);
}

// Waits for the pump to finish its current frame, then destroys both senders. The pump may go on
// running afterwards, as it reads the handles afresh under this mutex on each pass.
void DaChannel::detach_senders(DaSenders& senders) {
  std::lock_guard lock(senders.mutex);
  senders.main.reset();
  senders.audio.reset();
}

// Builds in the order plan, senders, receivers, thread, and returns at the first failure; the
// handles made so far clean up after themselves. The bus is checked before any NDI object exists.
NdiResult<std::unique_ptr<DaChannel>> DaChannel::create(const rt::Runtime& ndi, const AmpEntry& entry, bool detached,
                                                        std::string_view destination, SilenceLimit silence) {
  auto plan = PumpPlan::from_params(entry.params);
  if (auto ok = check_bus(plan.map, {}); !ok) return std::unexpected(ok.error());
  std::optional<std::string> groups;
  if (!entry.params.groups.empty()) groups = entry.params.groups;

  // Declared in this order so that a failure destroys receivers before senders.
  SendHandle main, audio;
  // A detached channel starts with empty sender handles, and its pump then only receives.
  if (!detached) {
    auto made = create_da_sender(ndi, entry.name, groups);
    if (!made) return std::unexpected(made.error());
    main = std::move(*made);
    if (plan.split) {
      auto second = create_da_sender(ndi, entry.name + " Audio", groups);
      if (!second) return std::unexpected(second.error());
      audio = std::move(*second);
    }
  }
  // A plan without video asks for an audio-only receiver, which saves the bandwidth of pictures
  // that would be thrown away.
  RecvHandle source = create_da_receiver(ndi, entry.source, !plan.video);
  if (!source) return std::unexpected(receiver_refused("amplifier source", entry.source, destination));
  RecvHandle aux;
  if (plan.embed) {
    aux = create_da_receiver(ndi, entry.params.aux_source, true);
    if (!aux) return std::unexpected(receiver_refused("embed aux source", entry.params.aux_source, destination));
  }

  auto shared = std::make_shared<ChannelShared>();
  shared->senders.main = std::move(main);
  shared->senders.audio = std::move(audio);
  // `shared` is copied, not moved, so the pump and the channel each own a share. The receivers
  // belong to the pump alone.
  PumpContext ctx{std::move(plan), shared, std::move(source), std::move(aux), entry.name, entry.source,
                  entry.params.aux_source, std::move(silence)};
  // The stop token is not used: a pump ends through `shared->stop`, which also cuts short its
  // back-off wait.
  auto pump = spawn_named("ndi-da", [ctx = std::move(ctx)](std::stop_token) mutable { da_pump_thread(std::move(ctx)); });
  if (!pump) {
    detach_senders(shared->senders);
    return std::unexpected(NdiError::runtime("spawn DA pump: " + pump.error()));
  }
  std::vector<std::jthread> threads;
  threads.push_back(std::move(*pump));
  return std::make_unique<DaChannel>(entry, std::move(shared), std::move(threads));
}

}  // namespace vestrel::ndi::real
