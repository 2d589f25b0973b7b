// The simulated NDI network: its topology, frame fan-out, bookkeeping and the test API.
#include "ndi/sim/network.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "ndi/sim/model.hpp"

namespace vestrel::ndi::sim {

namespace {

// Limits on queued frames, counted per kind in each sink, so a flood of video cannot push out
// audio or metadata.
constexpr std::size_t kVideoQueue = 32;
constexpr std::size_t kAudioQueue = 128;
constexpr std::size_t kMetadataQueue = 128;
// Past this many records the oldest call is dropped for each new one, which bounds memory in long
// runs.
constexpr std::size_t kCallLogCap = 50'000;

std::string host_machine() {
  char buf[256] = {};
  // Passing one byte less than the buffer holds keeps the final zero in place, so a truncated host
  // name still ends properly. A failed call or an empty name falls back to a fixed one.
  if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == 0) return "LOCALHOST";
  std::string s(buf);
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Name of the calling thread, or an empty string if it cannot be read. It must run on the thread
// being described, which is why record calls it directly.
std::string thread_name() {
  char buf[32] = {};
  if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return {};
  return buf;
}

// Whatever is neither Video nor Audio counts as metadata, so a new alternative in Frame would need
// its own case here.
rt::FrameKind kind_of(const Frame& f) {
  if (std::holds_alternative<Video>(f)) return rt::FrameKind::Video;
  if (std::holds_alternative<Audio>(f)) return rt::FrameKind::Audio;
  return rt::FrameKind::Metadata;
}

}  // namespace

State& state() {
  static State s;
  return s;
}

// Only the bytes A to Z change, whatever the locale, so multi-byte UTF-8 characters pass through
// intact.
std::string lower_ascii(std::string_view text) {
  std::string s(text);
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Splits at commas, trims spaces and tabs, lowercases, and skips items that end up empty: "
// Public, ,Cam " gives "public" and "cam". Null gives an empty list.
std::vector<std::string> split_list(const char* text) {
  std::vector<std::string> out;
  if (!text) return out;
  std::string_view rest(text);
  while (true) {
    auto comma = rest.find(',');
    auto item = rest.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (!item.empty()) out.push_back(lower_ascii(item));
    // With no comma left, substr above has already taken the whole remainder, so that item was the
    // last.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

// ---- Sink ----

void Sink::deliver(const Frame& frame) {
  auto kind = kind_of(frame);
  // Frames the bandwidth rules out return before the counters, so they show up neither as received
  // nor as dropped.
  if (bandwidth == rt::Bandwidth::MetadataOnly && kind != rt::FrameKind::Metadata) return;
  if (bandwidth == rt::Bandwidth::AudioOnly && kind == rt::FrameKind::Video) return;
  {
    std::lock_guard lock(mutex_);
    std::int64_t* tot = kind == rt::FrameKind::Video   ? &total_.video
                        : kind == rt::FrameKind::Audio ? &total_.audio
                                                       : &total_.metadata;
    std::int64_t* drop = kind == rt::FrameKind::Video   ? &dropped_.video
                         : kind == rt::FrameKind::Audio ? &dropped_.audio
                                                        : &dropped_.metadata;
    int* depth = kind == rt::FrameKind::Video   ? &depth_.video
                 : kind == rt::FrameKind::Audio ? &depth_.audio
                                                : &depth_.metadata;
    std::size_t cap = kind == rt::FrameKind::Video   ? kVideoQueue
                      : kind == rt::FrameKind::Audio ? kAudioQueue
                                                     : kMetadataQueue;
    // The total counts frames that arrive, including those later dropped for lack of room.
    ++*tot;
    // With 32 video frames queued, a 33rd erases the oldest video frame, takes the depth to 31,
    // counts one drop, and is then appended, leaving the depth at 32. Frames of other kinds keep
    // their places.
    if (static_cast<std::size_t>(*depth) >= cap) {
      // The receiver is too slow: its oldest frame of this kind goes.
      auto it = std::find_if(queue_.begin(), queue_.end(), [&](const Frame& f) { return kind_of(f) == kind; });
      if (it != queue_.end()) queue_.erase(it);
      --*depth;
      ++*drop;
    }
    queue_.push_back(frame);
    ++*depth;
  }
  cv_.notify_all();
}

// Takes frames from the front until one of a wanted kind turns up. Unwanted frames met on the way
// are discarded, not put back, so a call for video alone loses the audio queued ahead of it.
// Queued frames are examined before the deadline matters, so a deadline already past still returns
// a waiting frame.
std::optional<Frame> Sink::pop(bool video, bool audio, bool metadata, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  for (;;) {
    while (!queue_.empty()) {
      Frame f = std::move(queue_.front());
      queue_.pop_front();
      auto kind = kind_of(f);
      // The depth falls for discarded frames too; it must match the number of queued frames of
      // that kind, since deliver decides from it when to drop.
      if (kind == rt::FrameKind::Video) --depth_.video;
      else if (kind == rt::FrameKind::Audio) --depth_.audio;
      else --depth_.metadata;
      bool wanted = (kind == rt::FrameKind::Video && video) || (kind == rt::FrameKind::Audio && audio) ||
                    (kind == rt::FrameKind::Metadata && metadata);
      if (wanted) return f;
    }
    // A frame may arrive just as the wait times out, so an empty queue is required as well before
    // giving up. If that frame proves unwanted, the next wait returns at once because the deadline
    // has passed.
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && queue_.empty()) return std::nullopt;
  }
}

void Sink::clear() {
  // Swapping the queue into a local lets the frames be destroyed after the lock is released, so
  // freeing large buffers does not hold up deliver. The totals and drop counts are kept.
  std::deque<Frame> gone;
  {
    std::lock_guard lock(mutex_);
    gone.swap(queue_);
    depth_ = {};
  }
  cv_.notify_all();
}

// Waits for a frame of whatever kind without removing it. True comes back at once if something is
// already queued.
bool Sink::wait_any(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return cv_.wait_until(lock, deadline, [&] { return !queue_.empty(); });
}

std::size_t Sink::pending() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}
rt::FrameTotals Sink::totals() const {
  std::lock_guard lock(mutex_);
  return total_;
}
rt::FrameTotals Sink::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}
rt::QueueDepths Sink::depths() const {
  std::lock_guard lock(mutex_);
  return depth_;
}

// ---- State ----

void State::bump_generation() {
  {
    std::lock_guard lock(gen_mutex);
    ++generation;
  }
  gen_cv.notify_all();
}

void State::finding(std::string text) {
  std::lock_guard lock(findings_mutex);
  findings.push_back(std::move(text));
}

void State::record(const char* function, std::uint64_t instance, std::string_view detail) {
  // The relaxed read is enough for an on/off switch: a call racing with set_call_log may be
  // recorded or skipped, and the log itself is guarded by log_mutex.
  if (!log_on.load(std::memory_order_relaxed)) return;
  // Built before the lock is taken, so the thread name lookup and string copies do not hold up
  // other recording threads.
  CallRecord rec{function, thread_name(), instance, std::string(detail)};
  std::lock_guard lock(log_mutex);
  if (log.size() >= kCallLogCap) log.pop_front();
  log.push_back(std::move(rec));
}

// Runs at most one matching hook, then reports whether this call must fail. Hooks come first, so a
// hook that calls Network::fail can make the very call it precedes fail. An empty "only" matches
// each name.
bool State::should_fail(Fail call, std::string_view name) {
  // Cheap way out when no failure or hook has been set. The flag stays true after they are used
  // up, until clear_failures resets it.
  if (!any_failures.load(std::memory_order_acquire)) return false;
  std::function<void()> hook;
  {
    std::lock_guard lock(fail_mutex);
    auto h = std::find_if(hooks.begin(), hooks.end(),
                          [&](const Hook& k) { return k.call == call && (k.only.empty() || k.only == name); });
    if (h != hooks.end()) {
      // Taken out and erased under the lock, so a hook runs once even when two threads reach the
      // same call together.
      hook = std::move(h->run);
      hooks.erase(h);
    }
  }
  // Outside the lock: the hook may itself make calls of the runtime.
  if (hook) hook();
  std::lock_guard lock(fail_mutex);
  for (auto& f : failures) {
    // A remaining count of zero is spent, a positive one is used up call by call, and a negative
    // one fails forever. With times = 2, two matching calls fail and the third falls through to
    // later entries.
    if (f.call != call || f.remaining == 0) continue;
    if (!f.only.empty() && f.only != name) continue;
    if (f.remaining > 0) --f.remaining;
    return true;
  }
  return false;
}

std::string State::make_url() { return fmt::format("127.0.0.1:{}", next_port.fetch_add(1)); }

std::vector<std::string> State::send_groups() {
  std::lock_guard lock(defaults_mutex);
  return default_send_groups;
}

// Setting the lowest bit keeps the result from ever being zero. The price is that two hashes
// differing only in that bit give the same digest.
std::uint64_t carried_digest(const std::string& name) { return std::hash<std::string>{}(name) | 1; }

// Appends to out without clearing it and takes no lock: the caller must hold topo, shared at
// least, as emit and Source::connections do.
void State::collect(const std::string& name, std::vector<std::shared_ptr<Sink>>& out, int depth) const {
  walk(name, depth, [&](const std::vector<std::shared_ptr<Sink>>& on) {
    out.insert(out.end(), on.begin(), on.end());
    return false;
  });
}

std::size_t State::emit(const std::string& name, const Frame& frame) {
  // Sinks are gathered under the shared lock but fed after its release, so delivery does not hold
  // up topology changes. The shared pointers keep each sink alive even if it is disconnected
  // meanwhile; such a sink may still get this one frame.
  std::vector<std::shared_ptr<Sink>> out;
  {
    std::shared_lock lock(topo);
    collect(name, out, 0);
  }
  for (auto& s : out) s->deliver(frame);
  // Counts the sinks reached, including those whose bandwidth setting made them ignore the frame.
  return out.size();
}

// The list changes under the exclusive lock and the generation moves afterwards, so a woken waiter
// finds the new publisher already there. unpublish keeps the same order.
void State::publish(const std::shared_ptr<Publisher>& pub) {
  {
    std::unique_lock lock(topo);
    publishers.push_back(pub);
  }
  bump_generation();
}

void State::unpublish(const std::shared_ptr<Publisher>& pub) {
  {
    std::unique_lock lock(topo);
    std::erase(publishers, pub);
  }
  bump_generation();
}

std::shared_ptr<Sink> State::connect(const std::string& source_name, rt::Bandwidth bandwidth) {
  auto sink = std::make_shared<Sink>(next_id.fetch_add(1), source_name, bandwidth);
  {
    std::unique_lock lock(topo);
    // Inserting the sink and marking the routers happen under one lock, so no reader of topo sees
    // a sink on a router's name while that router is still unwatched.
    sinks[source_name].push_back(sink);
    for (auto* r : live_routers)
      if (r->ndi_name == source_name) r->watched = true;
  }
  // Called once topo has been released, with the sink already in place.
  reception_changed(source_name);
  return sink;
}

// Does nothing if the sink's name has no entry, as after a reset.
void State::disconnect(const std::shared_ptr<Sink>& sink) {
  std::unique_lock lock(topo);
  if (auto it = sinks.find(sink->source_name); it != sinks.end()) {
    std::erase(it->second, sink);
    // Only when the last sink of a name leaves is the entry removed and the router no longer
    // watched; with two probes on one output, closing the first changes neither.
    if (it->second.empty()) {
      sinks.erase(it);
      for (auto* r : live_routers)
        if (r->ndi_name == sink->source_name) r->watched = false;
    }
  }
}

}  // namespace vestrel::ndi::sim

// Unrolls the ring so the oldest switch comes first. history_next is the index where the oldest
// entry sits: for stored entries d, b, c and history_next = 1, the result is b, c, d. It must not
// exceed the size of history.
std::vector<vestrel::ndi::sim::Switch> vestrel::ndi::rt::RoutingInstance::history_in_order() const {
  std::vector<sim::Switch> out(history.begin() + static_cast<std::ptrdiff_t>(history_next), history.end());
  out.insert(out.end(), history.begin(), history.begin() + static_cast<std::ptrdiff_t>(history_next));
  return out;
}

namespace vestrel::ndi::sim {

// ---- frames ----

int first_plane_bytes_per_pixel(rt::FourCC fourcc) {
  using namespace rt::fourcc;
  if (fourcc == BGRA || fourcc == BGRX || fourcc == RGBA || fourcc == RGBX) return 4;
  if (fourcc == UYVY || fourcc == UYVA) return 2;
  if (fourcc == NV12 || fourcc == I420) return 1;
  return 0;
}

// Bytes needed for a whole picture with all its planes, or zero if either dimension is not
// positive. A stride of zero or less means tightly packed rows.
std::size_t video_size(rt::FourCC fourcc, int width, int height, int line_stride) {
  using namespace rt::fourcc;
  if (width <= 0 || height <= 0) return 0;
  int bpp = first_plane_bytes_per_pixel(fourcc);
  // An unlisted format is sized as four bytes per pixel, the largest of the listed widths.
  if (bpp == 0) bpp = 4;
  std::size_t stride = line_stride > 0 ? static_cast<std::size_t>(line_stride) : static_cast<std::size_t>(width) * bpp;
  std::size_t h = static_cast<std::size_t>(height);
  // The alpha plane follows the colour rows at one byte per pixel and ignores the stride:
  // 1920x1080 packed gives 4147200 + 2073600 = 6220800 bytes.
  if (fourcc == UYVA) return stride * h + static_cast<std::size_t>(width) * h;
  // The chroma adds half of the luma size in both layouts: 1920x1080 packed gives 2073600 +
  // 1036800 = 3110400 bytes.
  if (fourcc == NV12 || fourcc == I420) return stride * h + stride * h / 2;
  return stride * h;
}

// Planar 32-bit samples, one stride per channel: 2 channels of 1600 samples without a stride need
// 6400 * 2 = 12800 bytes.
std::size_t audio_size(int channels, int samples, int channel_stride) {
  if (channels <= 0 || samples <= 0) return 0;
  std::size_t stride =
      channel_stride > 0 ? static_cast<std::size_t>(channel_stride) : static_cast<std::size_t>(samples) * 4;
  return stride * static_cast<std::size_t>(channels);
}

float Audio::sample(int c, int s) const {
  // Silence is the answer for missing data, an index out of range or a format other than planar
  // float, so callers cannot tell these from a real zero sample.
  if (!data || c < 0 || c >= channels || s < 0 || s >= samples || fourcc != rt::fourcc::FLTp) return 0.0f;
  std::size_t stride = channel_stride > 0 ? static_cast<std::size_t>(channel_stride) : static_cast<std::size_t>(samples) * 4;
  std::size_t off = static_cast<std::size_t>(c) * stride + static_cast<std::size_t>(s) * 4;
  // The declared layout may promise more than the buffer holds, so the offset is checked against
  // the real size before reading.
  if (off + 4 > data->size()) return 0.0f;
  float v;
  // Copying the bytes avoids reading a float through a pointer that may be misaligned or of
  // another type.
  std::memcpy(&v, data->data() + off, 4);
  return v;
}

Audio planar_audio(int sample_rate, const std::vector<std::vector<float>>& channels) {
  Audio a;
  a.sample_rate = sample_rate;
  a.channels = static_cast<int>(channels.size());
  // The first channel sets the length for all: longer channels are cut to it, and shorter ones are
  // copied only as far as they go.
  a.samples = channels.empty() ? 0 : static_cast<int>(channels.front().size());
  a.channel_stride = a.samples * 4;
  auto bytes = std::make_shared<Bytes>(audio_size(a.channels, a.samples, a.channel_stride));
  for (int c = 0; c < a.channels; ++c)
    for (int s = 0; s < a.samples && s < static_cast<int>(channels[c].size()); ++s)
      std::memcpy(bytes->data() + static_cast<std::size_t>(c) * a.channel_stride + s * 4, &channels[c][s], 4);
  a.data = std::move(bytes);
  return a;
}

// ---- Network ----

Network& network() {
  static Network n;
  return n;
}

// Returns the shared state to its starting point between tests. Locks are taken one after another,
// not nested, and ids and port numbers run on, so values from before the reset are not handed out
// again by those counters.
void Network::reset() {
  auto& s = state();
  std::vector<std::shared_ptr<SourceState>> sources;
  {
    std::lock_guard lock(s.objects);
    sources.swap(s.sources);
  }
  {
    std::lock_guard lock(s.objects);
    s.sources_by_name.clear();
  }
  // Pacing stops with the objects lock released and before the topology is emptied below.
  for (auto& src : sources) Source(src).stop_pacing();
  s.pacer.clear();
  {
    std::unique_lock lock(s.topo);
    s.publishers.clear();
    // A Probe that outlives the reset still owns its sink, but no new frames reach it by name; its
    // later disconnect finds nothing to remove.
    s.sinks.clear();
    s.live_routers.clear();
    s.live_sender_names.clear();
  }
  {
    std::lock_guard lock(s.objects);
    s.finders.clear();
    s.routers.clear();
    s.senders.clear();
    s.receivers.clear();
  }
  {
    std::lock_guard lock(s.frames);
    s.outstanding.clear();
  }
  {
    std::lock_guard lock(s.findings_mutex);
    s.findings.clear();
  }
  {
    std::lock_guard lock(s.log_mutex);
    s.log.clear();
  }
  s.log_on = true;
  s.carrying_local = 0;
  clear_failures();
  s.initialized = false;
  // -1 stands for no cap, the same value set_find_wait_cap stores for an empty option.
  s.find_wait_cap_ms = -1;
  {
    std::lock_guard lock(s.defaults_mutex);
    s.default_send_groups = {"public"};
  }
  // Comes last so that threads woken by it look at the emptied state.
  s.bump_generation();
}

const std::string& Network::machine() const {
  // The host name is read once and kept, so published names stay the same for the whole process.
  static const std::string m = host_machine();
  return m;
}

// On a machine called STUDIO, "Cam 1" becomes "STUDIO (Cam 1)".
std::string Network::published_name(std::string_view name) const { return fmt::format("{} ({})", machine(), name); }

// The name in the spec is used as it stands, without published_name. Unless the spec gives a URL
// or asks for none, a loopback address with a fresh port is made up. Groups are lowercased as
// split_list does, so both sides compare alike.
Source Network::add_source(SourceSpec spec) {
  auto& s = state();
  auto src = std::make_shared<SourceState>();
  auto pub = std::make_shared<Publisher>();
  pub->id = s.next_id.fetch_add(1);
  pub->ndi_name = spec.name;
  if (spec.url) pub->url = spec.url;
  else if (!spec.no_url) pub->url = s.make_url();
  for (auto& g : spec.groups) pub->groups.push_back(lower_ascii(g));
  pub->only_via_ip = spec.only_via_ip;
  src->spec = std::move(spec);
  src->pub = pub;
  {
    std::lock_guard lock(s.objects);
    s.sources.push_back(src);
    // Reads the name from src because spec has been moved from. Several sources may share a name;
    // they line up in the order added.
    s.sources_by_name[src->spec.name].push_back(src);
  }
  s.publish(pub);
  return Source(src);
}

std::optional<Source> Network::source(std::string_view name) const {
  auto& s = state();
  std::lock_guard lock(s.objects);
  auto it = s.sources_by_name.find(std::string(name));
  if (it == s.sources_by_name.end()) return std::nullopt;
  // The earliest source added under the name wins. front() is valid because add_source creates an
  // entry together with its first element.
  return Source(it->second.front());
}

Probe Network::probe(std::string ndi_name, rt::Bandwidth bandwidth) {
  auto st = std::make_shared<ProbeState>();
  st->sink = state().connect(ndi_name, bandwidth);
  return Probe(st);
}

// A negative count fails each matching call until clear_failures, and zero has no effect. Entries
// are tried in the order they were added.
void Network::fail(Fail call, int times, std::string only) {
  auto& s = state();
  std::lock_guard lock(s.fail_mutex);
  s.failures.push_back({call, times, std::move(only)});
  s.any_failures = true;
}

void Network::clear_failures() {
  auto& s = state();
  std::lock_guard lock(s.fail_mutex);
  s.failures.clear();
  s.hooks.clear();
  s.any_failures = false;
}

// The hook fires once, on the next matching call, in the thread making that call.
void Network::before_call(Fail call, std::function<void()> hook, std::string only) {
  auto& s = state();
  std::lock_guard lock(s.fail_mutex);
  s.hooks.push_back({call, std::move(only), std::move(hook)});
  s.any_failures = true;
}

std::vector<RoutingView> Network::routing_outputs() const {
  auto& s = state();
  std::lock_guard lock(s.objects);
  std::vector<RoutingView> out;
  for (auto& r : s.routers) {
    // Lock order is objects first, then the router's own mutex; code holding the latter must not
    // go on to take objects. senders does the same.
    std::lock_guard l(r->mutex);
    out.push_back({r->id, r->requested_name, r->ndi_name, r->groups, r->live.load(), r->current,
                   r->history_in_order()});
  }
  return out;
}

std::optional<RoutingView> Network::routing_output(std::string_view requested_name) const {
  std::optional<RoutingView> found;
  // A live output beats a closed one, and among equals the later entry wins: after closing and
  // recreating "PGM", the new one is returned.
  for (auto& v : routing_outputs())
    if (v.requested_name == requested_name && (v.live || !found || !found->live)) found = v;
  return found;
}

std::vector<SenderView> Network::senders() const {
  auto& s = state();
  std::lock_guard lock(s.objects);
  std::vector<SenderView> out;
  for (auto& x : s.senders) {
    std::lock_guard l(x->mutex);
    out.push_back({x->id, x->requested_name, x->ndi_name, x->groups, x->clock_video, x->clock_audio, x->live.load(),
                   x->video_sent, x->audio_sent, x->metadata_sent, x->failover, x->last_video, x->last_audio,
                   x->last_metadata});
  }
  return out;
}

std::vector<ReceiverView> Network::receivers() const {
  auto& s = state();
  std::lock_guard lock(s.objects);
  std::vector<ReceiverView> out;
  for (auto& r : s.receivers)
    out.push_back({r->id, r->receiver_name, r->source_name, r->url, r->color_format, r->bandwidth,
                   r->allow_video_fields, r->live.load(), r->captured.load(), r->outstanding.load()});
  return out;
}

std::vector<FinderView> Network::finders() const {
  auto& s = state();
  std::lock_guard lock(s.objects);
  std::vector<FinderView> out;
  for (auto& f : s.finders) out.push_back({f->id, f->show_local_sources, f->groups, f->extra_ips, f->live.load()});
  return out;
}

std::size_t Network::live_finders() const {
  auto& s = state();
  std::lock_guard lock(s.objects);
  return static_cast<std::size_t>(std::count_if(s.finders.begin(), s.finders.end(), [](auto& f) { return f->live.load(); }));
}

std::size_t Network::live_receivers() const {
  auto& s = state();
  std::lock_guard lock(s.objects);
  return static_cast<std::size_t>(
      std::count_if(s.receivers.begin(), s.receivers.end(), [](auto& r) { return r->live.load(); }));
}

std::size_t Network::outstanding_frames() const {
  auto& s = state();
  std::lock_guard lock(s.frames);
  return s.outstanding.size();
}

std::vector<CallRecord> Network::calls() const {
  auto& s = state();
  // The log is copied under the lock, so the result does not change as further calls are recorded.
  std::lock_guard lock(s.log_mutex);
  return {s.log.begin(), s.log.end()};
}

void Network::clear_calls() {
  auto& s = state();
  std::lock_guard lock(s.log_mutex);
  s.log.clear();
}

void Network::set_call_log(bool on) { state().log_on = on; }

std::vector<std::string> Network::violations() const {
  auto& s = state();
  std::lock_guard lock(s.findings_mutex);
  return s.findings;
}

// Adds a line for each frame still outstanding to the recorded findings. Call it once receivers
// should have freed everything, since a frame legitimately held at that moment is listed too.
std::vector<std::string> Network::check() const {
  auto out = violations();
  auto& s = state();
  std::lock_guard lock(s.frames);
  std::vector<std::uint64_t> refs;
  for (auto& [ref, o] : s.outstanding) refs.push_back(ref);
  // Sorting by reference makes the report come out in the same order whatever order the container
  // iterates in.
  std::sort(refs.begin(), refs.end());
  for (auto ref : refs) {
    auto& o = s.outstanding.at(ref);
    const char* kind = o.kind == rt::FrameKind::Video ? "video" : o.kind == rt::FrameKind::Audio ? "audio" : "metadata";
    out.push_back(fmt::format("{} frame {} captured by receiver {} was never freed", kind, ref, o.receiver));
  }
  return out;
}

void Network::set_find_wait_cap(std::optional<std::chrono::milliseconds> cap) {
  state().find_wait_cap_ms = cap ? cap->count() : -1;
}

// Wakes the generation waiters although nothing has changed, which lets a test exercise a wake-up
// without news.
void Network::poke_finders() { state().bump_generation(); }

void Network::set_default_send_groups(std::vector<std::string> groups) {
  auto& s = state();
  std::lock_guard lock(s.defaults_mutex);
  s.default_send_groups.clear();
  for (auto& g : groups) s.default_send_groups.push_back(lower_ascii(g));
}

// ---- Source ----

const std::string& Source::name() const { return state_->spec.name; }
std::string Source::url() const { return state_->pub->url.value_or(""); }

namespace {
// Reads the flag under topo because vanish and reappear write it under the exclusive lock. The
// caller must not already hold topo.
bool is_online(const Publisher& pub) {
  std::shared_lock lock(state().topo);
  return pub.online;
}
}  // namespace

void Source::push_video(int count) {
  for (int i = 0; i < count; ++i) {
    if (state_->spec.video.pattern == VideoPattern::None) return;
    // The frame is made before push looks at the online flag, so an offline source still asks for
    // its next frame and then discards it.
    auto v = state_->next_video();
    push(v);
  }
}

void Source::push_audio(int count) {
  for (int i = 0; i < count; ++i) {
    if (state_->spec.audio.pattern == AudioPattern::None) return;
    auto a = state_->next_audio();
    push(a);
  }
}

// Alternates one video and one audio frame instead of sending two runs, so neither kind fills a
// sink's queue ahead of the other.
void Source::push_frame(int count) {
  for (int i = 0; i < count; ++i) {
    push_video(1);
    push_audio(1);
  }
}

void Source::push(const Video& v) {
  // An offline source sends nothing and its counter stands still. Online, a push is counted even
  // when no sink is connected.
  if (!is_online(*state_->pub)) return;
  state_->video_sent.fetch_add(1);
  state().emit(state_->spec.name, Frame(v));
}

void Source::push(const Audio& a) {
  if (!is_online(*state_->pub)) return;
  state_->audio_sent.fetch_add(1);
  state().emit(state_->spec.name, Frame(a));
}

void Source::push_metadata(std::string text) {
  if (!is_online(*state_->pub)) return;
  state().emit(state_->spec.name, Frame(Metadata{0, std::move(text)}));
}

// Only the flag changes: the publisher stays listed and the sinks stay connected, so reappear
// resumes delivery to the same sinks.
void Source::vanish() {
  {
    std::unique_lock lock(state().topo);
    state_->pub->online = false;
  }
  state().bump_generation();
}

void Source::reappear() {
  {
    std::unique_lock lock(state().topo);
    state_->pub->online = true;
  }
  state().bump_generation();
}

bool Source::online() const { return is_online(*state_->pub); }

// Uses the same collection as emit, so it gives the number of sinks a frame pushed now would go
// to, not only those of one receiver type.
std::uint32_t Source::connections() const {
  auto& s = state();
  std::vector<std::shared_ptr<Sink>> out;
  std::shared_lock lock(s.topo);
  s.collect(state_->spec.name, out, 0);
  return static_cast<std::uint32_t>(out.size());
}

std::uint64_t Source::video_sent() const { return state_->video_sent.load(); }
std::uint64_t Source::audio_sent() const { return state_->audio_sent.load(); }

// ---- Probe ----

Probe::Probe(std::shared_ptr<ProbeState> state) : state_(std::move(state)) {}
Probe::Probe(Probe&&) noexcept = default;
Probe& Probe::operator=(Probe&& o) noexcept {
  if (this != &o) {
    // The sink held so far is disconnected before it is replaced, or it would stay registered with
    // no probe to read it.
    if (state_) state().disconnect(state_->sink);
    state_ = std::move(o.state_);
  }
  return *this;
}
Probe::~Probe() {
  // A moved-from probe has a null state_ and so leaves the sink to its new owner.
  if (state_) state().disconnect(state_->sink);
}

std::optional<Frame> Probe::next(std::chrono::milliseconds timeout) {
  return state_->sink->pop(true, true, true, std::chrono::steady_clock::now() + timeout);
}

// Audio and metadata queued ahead of the video frame are thrown away by pop. To see several kinds
// from one probe, use next instead.
std::optional<Video> Probe::next_video(std::chrono::milliseconds timeout) {
  auto f = state_->sink->pop(true, false, false, std::chrono::steady_clock::now() + timeout);
  if (!f) return std::nullopt;
  // std::get cannot throw here, as pop was asked for video alone and returns no other kind.
  return std::get<Video>(std::move(*f));
}

std::optional<Audio> Probe::next_audio(std::chrono::milliseconds timeout) {
  auto f = state_->sink->pop(false, true, false, std::chrono::steady_clock::now() + timeout);
  if (!f) return std::nullopt;
  return std::get<Audio>(std::move(*f));
}

std::size_t Probe::pending() const { return state_->sink->pending(); }

// Frames already waiting count as noise and give false at once, so drain the probe before
// measuring silence. Nothing is removed from the queue.
bool Probe::quiet_for(std::chrono::milliseconds span) {
  return !state_->sink->wait_any(std::chrono::steady_clock::now() + span);
}

}  // namespace vestrel::ndi::sim
