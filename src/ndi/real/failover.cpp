// Source failover channels: health judgement from sampled frames, the pump that forwards
// the active input and switches after a debounce, and the bank of running channels.
#include "ndi/real/failover.hpp"

#include <algorithm>
#include <chrono>

#include "ndi/real/log_target.hpp"
#include "util/backoff.hpp"
#include "util/log.hpp"
#include "ndi/real/capture.hpp"
#include "ndi/real/da_channel.hpp"
#include "ndi/real/real_backend.hpp"
#include "ndi/real/thread.hpp"
#include "util/quoted.hpp"

namespace vestrel::ndi::real {

namespace {

constexpr std::uint32_t kCaptureMs = 100;
// A refused receiver is asked for again after 200 ms, doubling up to 1.6 s.
constexpr util::Backoff kRetry{std::chrono::milliseconds(200), std::chrono::milliseconds(1600)};

using Clock = std::chrono::steady_clock;

// The sender's failover source is always the input after the active one.
void point_failover(const rt::Runtime& ndi, rt::SendInstance* sender, const std::vector<FoInput>& inputs, std::size_t active) {
  if (inputs.size() < 2) {
    set_sender_failover(ndi, sender, std::nullopt, std::nullopt);
    return;
  }
  const auto& next = inputs[(active + 1) % inputs.size()];
  set_sender_failover(ndi, sender, next.name, next.url);
}

// Where a frame's luma sits: the first plane, `bytes` per pixel, the luma byte of a pixel at
// `offset` (its most significant byte for 16-bit samples), every `step` bytes a luma sample;
// RGB layouts are averaged over three bytes instead.
struct LumaLayout {
  int bytes = 0;  // bytes per pixel of the first plane; 0: a layout we do not read
  int step = 0;   // bytes from one luma sample to the next
  int offset = 0;
  bool rgb = false;
};

LumaLayout luma_layout(rt::FourCC fourcc) {
  switch (fourcc) {
    case rt::fourcc::BGRA:
    case rt::fourcc::BGRX:
    case rt::fourcc::RGBA:
    case rt::fourcc::RGBX: return {4, 4, 0, true};
    case rt::fourcc::UYVY:
    case rt::fourcc::UYVA: return {2, 2, 1, false};
    case rt::fourcc::NV12:
    case rt::fourcc::I420:
    case rt::fourcc::YV12: return {1, 1, 0, false};
    case rt::fourcc::P216:
    case rt::fourcc::PA16: return {2, 2, 1, false};  // little-endian: the high byte second
    default: return {};
  }
}

// The bytes from one line of the first plane to the next: as given, or width × pixel size
// for a stride of 0; 0 when the frame cannot be read.
std::int64_t first_plane_stride(const rt::VideoFrame& f) {
  const int bytes = luma_layout(f.fourcc).bytes;
  if (f.width <= 0 || f.height <= 0 || !f.data || f.line_stride < 0) return 0;
  if (f.line_stride == 0) return static_cast<std::int64_t>(bytes) * f.width;
  return f.line_stride;
}

std::uint32_t saturating_inc(std::uint32_t n) { return n == UINT32_MAX ? n : n + 1; }

}  // namespace

std::string_view fo_health_text(std::uint8_t code) {
  switch (code) {
    case 1:
      return "ok";
    case 2:
      return "black";
    case 3:
      return "freeze";
    case 4:
      return "dead";
    default:
      return "starting";
  }
}

std::optional<double> fo_luma_mean(const rt::VideoFrame& f) {
  const auto layout = luma_layout(f.fourcc);
  const auto stride = static_cast<std::size_t>(first_plane_stride(f));
  if (layout.bytes == 0 || stride == 0 || stride < static_cast<std::size_t>(layout.bytes) * static_cast<std::size_t>(f.width))
    return std::nullopt;
  const int sx = std::max(f.width / 32, 1);
  const int sy = std::max(f.height / 32, 1);
  std::uint64_t sum = 0;
  std::uint64_t count = 0;
  for (int y = 0; y < f.height; y += sy) {
    const std::uint8_t* row = f.data + static_cast<std::size_t>(y) * stride;
    for (int x = 0; x < f.width; x += sx) {
      const std::uint8_t* p = row + static_cast<std::size_t>(x) * static_cast<std::size_t>(layout.step);
      sum += layout.rgb ? (static_cast<unsigned>(p[0]) + p[1] + p[2]) / 3 : p[layout.offset];
      ++count;
    }
  }
  return static_cast<double>(sum) / static_cast<double>(count);
}

std::uint64_t fo_sample_hash(const rt::VideoFrame& f) {
  // A stride of 0 means width × pixel size; a layout we do not know gives no reading then.
  const auto stride = static_cast<std::uint64_t>(first_plane_stride(f));
  if (stride == 0) return 0;
  const std::uint64_t total = static_cast<std::uint64_t>(f.height) * stride;
  const std::uint64_t step = (total >> 8) | 1;
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (std::uint64_t off = 0; off < total; off += step) {
    h ^= f.data[off];
    h *= 0x100000001b3ULL;
  }
  return h;
}

void FoJudge::judge(const rt::VideoFrame& frame) {
  const auto mean = fo_luma_mean(frame);
  black_frames = mean && *mean < kFoDarkLuma ? saturating_inc(black_frames) : 0;
  const auto hash = fo_sample_hash(frame);
  frozen_frames = hash != 0 && hash == last_hash ? saturating_inc(frozen_frames) : 0;
  last_hash = hash;
}

FoVerdict fo_evaluate(bool dead, const FoJudge& judge) {
  if (dead) return {FoHealth::Dead, true};
  if (judge.black_frames >= kFoBlackFrames) return {FoHealth::Black, true};
  if (judge.frozen_frames >= kFoFrozenFrames) return {FoHealth::Freeze, true};
  return {FoHealth::Ok, false};
}

// ---- receiver destruction ----

void receiver_destroy_thread(std::shared_ptr<ReceiverReaper> reaper, RecvHandle receiver) {
  // A new thread would otherwise show its pump's name.
  set_thread_name("ndi-fo-drop");
  receiver.reset();
  std::lock_guard lock(reaper->mutex_);
  if (--reaper->running_ == 0) reaper->idle_.notify_all();
}

void ReceiverReaper::destroy(RecvHandle receiver) {
  if (!receiver) return;
  {
    std::lock_guard lock(mutex_);
    ++running_;
  }
  try {
    std::thread(receiver_destroy_thread, shared_from_this(), std::move(receiver)).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the thread's copy of the handle has already destroyed the
    // receiver here, on the pump, which goes on.
    std::lock_guard lock(mutex_);
    if (--running_ == 0) idle_.notify_all();
  }
}

void ReceiverReaper::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return running_ == 0; });
}

// ---- channel and pump ----

void fo_pump_thread(SendHandle sender, std::vector<FoInput> inputs, std::shared_ptr<FoCells> cells,
                    std::shared_ptr<const FoTiming> timing, std::shared_ptr<ReceiverReaper> reaper, std::string output) {
  const rt::Runtime& ndi = sender.runtime();
  const std::size_t n = inputs.size();
  std::size_t active = 0;
  CaptureWatch watch("vestrel-da", output, inputs[0].name, SilenceLimit(timing, &timing->dead_ms));
  // A receiver the runtime refuses is asked for again after a pause that grows while the
  // refusals go on; the first refusal of an input is reported once, and the receiver that
  // comes at last too.
  util::Backoff retry = kRetry;
  bool refusal_reported = false;
  auto open_receiver = [&](const FoInput& input) {
    RecvHandle made = create_da_receiver(ndi, input.name, false);
    if (!made && !refusal_reported) {
      refusal_reported = true;
      log::warn(kTarget, "source failover: NDI receiver cannot be created; retrying",
                {{"output", output}, {"source", input.name}});
    } else if (made && refusal_reported) {
      refusal_reported = false;
      log::info(kTarget, "source failover: NDI receiver created", {{"output", output}, {"source", input.name}});
    }
    if (made) retry.reset();
    return made;
  };
  RecvHandle receiver = open_receiver(inputs[0]);
  point_failover(ndi, sender.get(), inputs, 0);
  auto last_video = Clock::now();
  // When the active input was first judged unhealthy; meaningful while `unhealthy` holds.
  bool unhealthy = false;
  Clock::time_point unhealthy_since{};
  FoJudge judge;
  // "ok" is said of an input only once a frame of it has been seen.
  bool seen_video = false;

  while (!cells->stop.load()) {
    if (!receiver) {
      cells->health.store(static_cast<std::uint8_t>(FoHealth::Dead));
      pause_unless(cells->stop, retry.next());
      if (cells->stop.load()) break;
      receiver = open_receiver(inputs[active]);
      point_failover(ndi, sender.get(), inputs, active);
    } else {
      rt::VideoFrame video;
      rt::AudioFrame audio;
      rt::MetadataFrame metadata;
      const auto kind = ndi.NDIlib_recv_capture_v3(receiver.get(), &video, &audio, &metadata, kCaptureMs);
      switch (kind) {
        case rt::FrameKind::Video:
          ndi.NDIlib_send_send_video_v2(sender.get(), &video);
          judge.judge(video);
          ndi.NDIlib_recv_free_video_v2(receiver.get(), &video);
          last_video = Clock::now();
          seen_video = true;
          break;
        case rt::FrameKind::Audio:
          ndi.NDIlib_send_send_audio_v3(sender.get(), &audio);
          ndi.NDIlib_recv_free_audio_v3(receiver.get(), &audio);
          break;
        case rt::FrameKind::Metadata:
          ndi.NDIlib_recv_free_metadata(receiver.get(), &metadata);
          break;
        default:
          break;
      }
      cells->connections.store(static_cast<std::uint32_t>(std::max(0, ndi.NDIlib_send_get_no_connections(sender.get(), 0))));
      if (const auto wait = watch.after(kind); wait.count() > 0) pause_unless(cells->stop, wait);
    }

    const auto now = Clock::now();
    const bool dead = now - last_video >= std::chrono::milliseconds(timing->dead_ms.load(std::memory_order_relaxed));
    const auto verdict = fo_evaluate(dead, judge);
    // While no receiver exists the input reads dead, though only its silence moves the channel on.
    if ((receiver && (seen_video || verdict.health != FoHealth::Ok)) || verdict.health == FoHealth::Dead)
      cells->health.store(static_cast<std::uint8_t>(verdict.health));
    if (!verdict.unhealthy) {
      unhealthy = false;
      continue;
    }
    if (n == 1) continue;
    if (!unhealthy) {
      unhealthy = true;
      unhealthy_since = now;
    }
    if (now - unhealthy_since < std::chrono::milliseconds(timing->debounce_ms.load(std::memory_order_relaxed)))
      continue;

    const std::string from = inputs[active].name;
    reaper->destroy(std::move(receiver));
    active = (active + 1) % n;
    refusal_reported = false;
    retry.reset();
    receiver = open_receiver(inputs[active]);
    watch.retarget(inputs[active].name);
    cells->active.store(active);
    point_failover(ndi, sender.get(), inputs, active);
    log::info(kTarget, "source failover: switched active input",
              {{"output", output}, {"from", from}, {"to", inputs[active].name}});
    // Counted after the line is written: whoever sees the count sees the line.
    cells->switches.fetch_add(1);
    last_video = Clock::now();
    cells->health.store(static_cast<std::uint8_t>(FoHealth::Starting));
    judge.reset();
    unhealthy = false;
    seen_video = false;
  }

  reaper->destroy(std::move(receiver));
  sender.reset();
}

FoChannel::FoChannel(std::string name, std::vector<FoInput> inputs, std::shared_ptr<FoCells> cells)
    : name_(std::move(name)), inputs_(std::move(inputs)), cells_(std::move(cells)) {}

NdiResult<std::unique_ptr<FoChannel>> FoChannel::create(const rt::Runtime& ndi, std::string name, std::vector<FoInput> inputs,
                                                        std::shared_ptr<const FoTiming> timing,
                                                        std::shared_ptr<ReceiverReaper> reaper) {
  if (inputs.empty()) return std::unexpected(NdiError::runtime("failover channel needs at least one input"));
  auto sender = create_da_sender(ndi, name, std::nullopt);
  if (!sender) return std::unexpected(sender.error());
  auto cells = std::make_shared<FoCells>();
  std::unique_ptr<FoChannel> channel(new FoChannel(std::move(name), inputs, cells));
  // Should the thread not start, the sender goes with the body that would have owned it.
  auto pump = spawn_named("ndi-fo", [sender = std::move(*sender), inputs = std::move(inputs), cells,
                                     timing = std::move(timing), reaper = std::move(reaper),
                                     output = channel->name_](std::stop_token) mutable {
    fo_pump_thread(std::move(sender), std::move(inputs), std::move(cells), std::move(timing), std::move(reaper),
                   std::move(output));
  });
  if (!pump) return std::unexpected(NdiError::runtime("spawn FO pump: " + pump.error()));
  channel->pump_ = std::move(*pump);
  return channel;
}

FoChannel::~FoChannel() {
  request_stop();
  std::optional<std::jthread> pump;
  {
    std::lock_guard lock(pump_mutex_);
    pump.swap(pump_);
  }
  if (pump && pump->joinable()) pump->join();
}

FoInfo FoChannel::info() const {
  FoInfo info;
  info.name = name_;
  for (const auto& input : inputs_) info.inputs.push_back(input.name);
  info.active_index = cells_->active.load();
  if (info.active_index < info.inputs.size()) info.active_input = info.inputs[info.active_index];
  info.health = std::string(fo_health_text(cells_->health.load()));
  info.connections = cells_->connections.load();
  info.switches = cells_->switches.load();
  return info;
}

// ---- bank ----

std::shared_ptr<FoChannel> FoBank::find(std::string_view name) const {
  std::shared_lock lock(mutex_);
  auto it = channels_.find(name);
  return it == channels_.end() ? nullptr : it->second;
}

std::shared_ptr<FoChannel> FoBank::insert(std::shared_ptr<FoChannel> channel) {
  std::unique_lock lock(mutex_);
  auto& slot = channels_[channel->name()];
  std::swap(slot, channel);
  return channel;
}

std::shared_ptr<FoChannel> FoBank::take(std::string_view name) {
  std::unique_lock lock(mutex_);
  auto it = channels_.find(name);
  if (it == channels_.end()) return nullptr;
  auto channel = std::move(it->second);
  channels_.erase(it);
  return channel;
}

std::vector<FoInfo> FoBank::infos() const {
  std::vector<FoInfo> out;
  {
    std::shared_lock lock(mutex_);
    for (const auto& [name, channel] : channels_) out.push_back(channel->info());
  }
  // The map is in byte order already; the sort keeps the promise visible.
  std::stable_sort(out.begin(), out.end(), [](const FoInfo& a, const FoInfo& b) { return a.name < b.name; });
  return out;
}

void FoBank::clear() {
  std::map<std::string, std::shared_ptr<FoChannel>, std::less<>> taken;
  {
    std::unique_lock lock(mutex_);
    taken.swap(channels_);
  }
  for (auto& [name, channel] : taken) channel->request_stop();
  taken.clear();
}

}  // namespace vestrel::ndi::real

// ---- engine operations ----

namespace vestrel::ndi::real {

std::vector<FoInput> RealBackend::resolve_fo_inputs(const std::vector<std::string>& names) const {
  std::vector<FoInput> inputs;
  inputs.reserve(names.size());
  for (const auto& name : names) inputs.push_back({name, source_address(name)});
  return inputs;
}

NdiResult<std::unique_ptr<FoChannel>> RealBackend::make_fo_channel(std::string_view name,
                                                                   std::vector<FoInput> inputs) {
  return FoChannel::create(*ndi_, std::string(name), std::move(inputs), fo_timing_, reaper_);
}

namespace {
// What the runtime refuses would otherwise reach only the caller's reply.
void log_refused(std::string_view name, const NdiError& error) {
  if (error.kind == NdiError::Kind::Runtime)
    log::error(kTarget, "failed to start failover channel", {{"output", name}, {"error", error.message()}});
}
}  // namespace

NdiResult<> RealBackend::failover_create(std::string_view name, const std::vector<std::string>& inputs) {
  auto resolved = resolve_fo_inputs(inputs);
  std::lock_guard change(fo_.change_mutex());
  if (fo_.find(name)) return {};
  auto channel = make_fo_channel(name, std::move(resolved));
  if (!channel) {
    log_refused(name, channel.error());
    return std::unexpected(channel.error());
  }
  fo_.insert(std::move(*channel));
  return {};
}

NdiResult<> RealBackend::failover_set_inputs(std::string_view name, const std::vector<std::string>& inputs) {
  auto resolved = resolve_fo_inputs(inputs);
  std::lock_guard change(fo_.change_mutex());
  auto running = fo_.find(name);
  if (!running) return std::unexpected(NdiError::not_found("failover " + util::quoted(name)));
  // Refused before the running output is touched.
  if (resolved.empty()) return std::unexpected(NdiError::runtime("failover channel needs at least one input"));
  auto former = running->resolved_inputs();
  running.reset();
  // The old sender carries the name: it goes before the new one is created.
  fo_.take(name).reset();
  auto channel = make_fo_channel(name, std::move(resolved));
  if (!channel) {
    log_refused(name, channel.error());
    if (auto again = make_fo_channel(name, std::move(former))) fo_.insert(std::move(*again));
    return std::unexpected(channel.error());
  }
  fo_.insert(std::move(*channel));
  return {};
}

NdiResult<> RealBackend::failover_remove(std::string_view name) {
  std::lock_guard change(fo_.change_mutex());
  auto channel = fo_.take(name);
  if (!channel) return std::unexpected(NdiError::not_found("failover " + util::quoted(name)));
  channel.reset();
  return {};
}

std::vector<FoInfo> RealBackend::failovers() { return fo_.infos(); }

std::pair<std::uint64_t, std::uint64_t> RealBackend::failover_timing() {
  return {fo_timing_->dead_ms.load(std::memory_order_relaxed), fo_timing_->debounce_ms.load(std::memory_order_relaxed)};
}

void RealBackend::set_failover_timing(std::uint64_t dead_ms, std::uint64_t debounce_ms) {
  fo_timing_->dead_ms.store(dead_ms, std::memory_order_relaxed);
  fo_timing_->debounce_ms.store(debounce_ms, std::memory_order_relaxed);
}

}  // namespace vestrel::ndi::real
