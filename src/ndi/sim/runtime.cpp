// The NDI runtime table of src/ndi/runtime.hpp over the simulated network: the effects the
// engine relies on, and a finding for every broken rule of the runtime.
#include <algorithm>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "ndi/runtime.hpp"
#include "ndi/sim/model.hpp"

namespace rt = vestrel::ndi::rt;
namespace sim = vestrel::ndi::sim;

namespace {

// Implements the runtime's function table on top of one shared simulation state, so that callers
// use ordinary NDI calls while nothing leaves the process. Senders and routers become publishers
// in that state, receivers get a sink connected to a source name, and finders list the publishers
// that match their groups. A sent frame is emitted under its sender's published name; a captured
// one is kept in a table of outstanding frames until the matching free call. Misuse is written
// down as a finding and the call then carries on or returns a neutral value. Destroyed instances
// stay in the state's lists, marked as no longer live, which is what lets a stale handle be
// recognised.
sim::State& S() { return sim::state(); }

// Guards the calls that take an instance. The null test must come first, since the second one
// reads the object. Reading `live` and `id` after a destroy works because the state still owns the
// instance. On false the caller returns its neutral value, such as null, 0 or false, and leaves
// the state as it was.
template <class T>
bool usable(const char* fn, T* obj, const char* what) {
  if (!obj) {
    S().finding(fmt::format("{} called with a null {} instance", fn, what));
    return false;
  }
  if (!obj->live.load()) {
    S().finding(fmt::format("{} called on destroyed {} instance {}", fn, what, obj->id));
    return false;
  }
  return true;
}

// Only reports: the create call that asked goes on and can still return a working instance.
void need_initialized(const char* fn) {
  if (!S().initialized.load()) S().finding(fmt::format("{} called before NDIlib_initialize", fn));
}

// Copies the text, so that the instance does not depend on the caller's settings after the create
// call. Null becomes an absent value, which stays distinct from an empty string.
std::optional<std::string> text(const char* s) { return s ? std::optional<std::string>(s) : std::nullopt; }

// A sender or router that names no groups is published in the groups configured in the state.
std::vector<std::string> send_groups_of(const char* groups) {
  auto list = sim::split_list(groups);
  return list.empty() ? S().send_groups() : list;
}

// Puts a new sender-like publisher on the network, noting a second live one of its name.
std::shared_ptr<sim::Publisher> publish_local(std::uint64_t id, const std::string& ndi_name, const char* groups) {
  auto pub = std::make_shared<sim::Publisher>();
  pub->id = id;
  pub->ndi_name = ndi_name;
  pub->url = S().make_url();
  pub->groups = send_groups_of(groups);
  pub->local = true;
  bool twice;
  {
    std::unique_lock lock(S().topo);
    // The count is read before it is raised: the first sender of a name sees 0 and passes, a
    // second sees 1 and is reported. Both are still published.
    twice = S().live_sender_names[ndi_name]++ > 0;
    S().publishers.push_back(pub);
  }
  // The finding and the new generation come after the topology lock is released. The generation
  // must be raised after the publisher is in the list, or a finder woken by it could look too
  // early and miss the newcomer.
  if (twice) S().finding(fmt::format("two live senders named \"{}\"", ndi_name));
  S().bump_generation();
  return pub;
}

// Takes the publisher off the network and wakes waiting finders. A router is also passed as itself
// so that it leaves the list of live routers under the same lock; a sender passes null.
void unpublish_local(const std::shared_ptr<sim::Publisher>& pub, rt::RoutingInstance* router) {
  {
    std::unique_lock lock(S().topo);
    // With two live senders of one name the count goes from 2 to 1 and the entry stays; the last
    // one takes it to 0 and the entry goes.
    if (auto it = S().live_sender_names.find(pub->ndi_name); it != S().live_sender_names.end())
      if (--it->second <= 0) S().live_sender_names.erase(it);
    // Compares the shared pointers, not the names, so another live sender of the same name keeps
    // its publisher.
    std::erase(S().publishers, pub);
    if (router) std::erase(S().live_routers, router);
  }
  S().bump_generation();
}

// Keeps a bounded history of switches. It grows by appending until it reaches the limit, then
// overwrites one slot at a time and wraps round: with a limit of 4, slot 3 is followed by (3 + 1)
// % 4 = 0. Once it has wrapped, the order in the vector is no longer the order in time. Both
// callers hold the router's mutex.
void note_switch(rt::RoutingInstance* r, sim::Switch to) {
  if (r->history.size() < sim::kSwitchHistory) {
    r->history.push_back(std::move(to));
    return;
  }
  r->history[r->history_next] = std::move(to);
  r->history_next = (r->history_next + 1) % sim::kSwitchHistory;
}

// Counts the sinks registered under a published name; a name with no entry counts as 0. The lock
// is held for this one look only, so the polling loop below does not keep connecting receivers
// out.
std::size_t sinks_on(const std::string& name) {
  std::shared_lock lock(S().topo);
  auto it = S().sinks.find(name);
  return it == S().sinks.end() ? 0 : it->second.size();
}

// Connection count, waiting up to the time-out for a first connection as the runtime does.
int connections_of(const std::string& name, std::uint32_t timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    auto n = sinks_on(name);
    // The count is taken before the clock is checked, so a time-out of 0 still gives one real
    // look. Any count above 0 ends the wait at once, even if more receivers are about to connect.
    if (n > 0 || std::chrono::steady_clock::now() >= deadline) return static_cast<int>(n);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The buffer of a captured frame that is sent on unchanged, so that forwarding costs no copy.
sim::Buffer captured_buffer(std::uint64_t ref, const std::uint8_t* data) {
  // A reference of 0 marks a frame that did not come from a capture; the caller then copies the
  // bytes.
  if (ref == 0 || !data) return nullptr;
  std::lock_guard lock(S().frames);
  auto it = S().outstanding.find(ref);
  if (it == S().outstanding.end()) return nullptr;
  const sim::Buffer* buf = nullptr;
  if (auto* v = std::get_if<sim::Video>(&it->second.frame)) buf = &v->data;
  if (auto* a = std::get_if<sim::Audio>(&it->second.frame)) buf = &a->data;
  // The data pointer must still be the start of the captured buffer. If the caller kept the
  // reference but pointed the frame at other memory, or further into the same buffer, null is
  // returned and those bytes are copied instead. The result shares ownership, so the picture
  // outlives a later free of the captured frame.
  if (buf && *buf && (*buf)->data() == data) return *buf;
  return nullptr;
}

sim::Buffer copy_bytes(const std::uint8_t* data, std::size_t size) {
  if (!data || size == 0) return nullptr;
  return std::make_shared<sim::Bytes>(data, data + size);
}

// Moves a captured frame into the outstanding table and returns the reference under which it must
// be freed. `stored` is pointed at the table's own copy, because the pointers handed to the caller
// must refer to memory that lives until that free.
std::uint64_t hold(rt::RecvInstance* r, rt::FrameKind kind, sim::Frame frame, const sim::Frame** stored) {
  std::lock_guard lock(S().frames);
  auto ref = S().next_ref++;
  auto [it, _] = S().outstanding.emplace(ref, sim::Outstanding{kind, r->id, std::move(frame)});
  *stored = &it->second.frame;
  return ref;
}

// Common end of the three free calls. A null or destroyed receiver is reported, yet the frame is
// still looked up and released, so one mistake does not also leave a frame outstanding. A null
// frame arrives here as reference 0.
void give_back(const char* fn, rt::RecvInstance* r, std::uint64_t ref, rt::FrameKind kind) {
  S().record(fn, r ? r->id : 0);
  if (r && !r->live.load()) S().finding(fmt::format("{} called on destroyed receiver instance {}", fn, r->id));
  if (!r) S().finding(fmt::format("{} called with a null receiver instance", fn));
  std::lock_guard lock(S().frames);
  auto it = S().outstanding.find(ref);
  if (it == S().outstanding.end()) {
    S().finding(fmt::format("{}: frame {} freed twice or never captured", fn, ref));
    return;
  }
  // A wrong kind or a wrong receiver is reported, but the frame is released all the same. One call
  // can therefore give several findings.
  if (it->second.kind != kind) S().finding(fmt::format("{}: frame {} freed through the wrong call", fn, ref));
  if (r && it->second.receiver != r->id)
    S().finding(fmt::format("{}: frame {} freed on receiver {} but captured by {}", fn, ref, r->id, it->second.receiver));
  // Copied out first, since the erase below destroys the entry it is read from.
  std::uint64_t owner = it->second.receiver;
  S().outstanding.erase(it);
  // The count belongs to the receiver that captured the frame. If receiver 7 frees a frame
  // captured by receiver 5, the count of 5 must drop, so the owner is searched by id; it is found
  // even after its destroy. The object lock is taken while the frame lock is held, so no code may
  // take the two in the opposite order.
  if (r && r->id == owner) {
    r->outstanding.fetch_sub(1);
    return;
  }
  std::lock_guard objects(S().objects);
  for (auto& x : S().receivers)
    if (x->id == owner) x->outstanding.fetch_sub(1);
}

bool NDIlib_is_supported_CPU() {
  S().record("NDIlib_is_supported_CPU", 0);
  return !S().should_fail(sim::Fail::CpuUnsupported, {});
}

// A simulated failure leaves the initialized flag as it was, so later create calls are reported if
// no earlier call had succeeded.
bool NDIlib_initialize() {
  S().record("NDIlib_initialize", 0);
  if (S().should_fail(sim::Fail::Initialize, {})) return false;
  S().initialized = true;
  return true;
}

const char* NDIlib_version() { return "Vestrel simulated NDI network " VESTREL_VERSION; }

// ---- finding ----

rt::FindInstance* NDIlib_find_create_v2(const rt::FindSettings* settings) {
  need_initialized("NDIlib_find_create_v2");
  rt::FindSettings defaults;
  const auto& st = settings ? *settings : defaults;
  // A simulated failure is recorded with id 0, as no instance exists yet and no id is used up.
  if (S().should_fail(sim::Fail::FindCreate, {})) {
    S().record("NDIlib_find_create_v2", 0, st.groups ? st.groups : "");
    return nullptr;
  }
  auto f = std::make_unique<rt::FindInstance>();
  f->id = S().next_id.fetch_add(1);
  f->show_local_sources = st.show_local_sources;
  f->groups = text(st.groups);
  f->extra_ips = text(st.extra_ips);
  f->group_list = sim::split_list(st.groups);
  // A finder without groups looks in "public" alone. The original text stays in `groups`, so an
  // absent setting can still be told from an explicit one.
  if (f->group_list.empty()) f->group_list = {"public"};
  f->ip_list = sim::split_list(st.extra_ips);
  S().record("NDIlib_find_create_v2", f->id, st.groups ? st.groups : "");
  // The raw pointer is taken before ownership moves to the state. It stays valid because the list
  // holds pointers, and growing the list does not move the instance.
  auto* raw = f.get();
  std::lock_guard lock(S().objects);
  S().finders.push_back(std::move(f));
  return raw;
}

// Waits until the network's generation differs from the one this finder last saw, and tells
// whether it did. If a change came since the last look, it returns at once.
bool NDIlib_find_wait_for_sources(rt::FindInstance* f, std::uint32_t timeout_ms) {
  S().record("NDIlib_find_wait_for_sources", f ? f->id : 0);
  if (!usable("NDIlib_find_wait_for_sources", f, "finder")) return false;
  std::int64_t ms = timeout_ms;
  // The cap only shortens a wait: with a time-out of 1000 and a cap of 50 the wait is 50 ms, while
  // a negative cap leaves it at 1000. The signed 64-bit type holds both the full range of the
  // time-out and the negative value.
  if (auto cap = S().find_wait_cap_ms.load(); cap >= 0 && cap < ms) ms = cap;
  std::uint64_t seen;
  {
    // The finder's mutex is released before the generation's is taken, so a long wait does not
    // block other calls on this finder.
    std::lock_guard lock(f->mutex);
    seen = f->seen_generation;
  }
  std::unique_lock lock(S().gen_mutex);
  bool changed = S().gen_cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return S().generation != seen; });
  auto gen = S().generation;
  lock.unlock();
  std::lock_guard fl(f->mutex);
  // Marks the change as seen, so the next wait needs a further one.
  f->seen_generation = gen;
  return changed;
}

// Rebuilds the finder's lists and returns pointers into them. The result stays valid until the
// next such call on the same finder, or its destroy. No match gives null and a count of 0.
const rt::SourceRef* NDIlib_find_get_current_sources(rt::FindInstance* f, std::uint32_t* count) {
  S().record("NDIlib_find_get_current_sources", f ? f->id : 0);
  if (count) *count = 0;
  if (!usable("NDIlib_find_get_current_sources", f, "finder")) return nullptr;
  std::lock_guard fl(f->mutex);
  {
    std::lock_guard g(S().gen_mutex);
    // The generation is read before the publishers are. A change that lands between the two steps
    // then makes the next wait return at once, at worst for something already listed; read
    // afterwards, it could be marked as seen without being in the list.
    f->seen_generation = S().generation;
  }
  f->names.clear();
  f->urls.clear();
  std::vector<bool> has_url;
  {
    std::shared_lock lock(S().topo);
    for (auto& pub : S().publishers) {
      if (!pub->online) continue;
      if (pub->local && !f->show_local_sources) continue;
      // One group in common is enough for a source to be visible.
      bool group = std::any_of(pub->groups.begin(), pub->groups.end(), [&](const std::string& g) {
        return std::find(f->group_list.begin(), f->group_list.end(), g) != f->group_list.end();
      });
      if (!group) continue;
      // Such a source is listed only for finders that were given its address among their extra
      // IPs.
      if (pub->only_via_ip &&
          std::find(f->ip_list.begin(), f->ip_list.end(), sim::lower_ascii(*pub->only_via_ip)) == f->ip_list.end())
        continue;
      f->names.push_back(pub->ndi_name);
      f->urls.push_back(pub->url.value_or(""));
      has_url.push_back(pub->url.has_value());
    }
  }
  // The references are built only when both text lists are complete, because growing a vector
  // moves its strings and would leave earlier pointers dangling. `has_url` keeps a missing address
  // null instead of an empty text.
  f->refs.clear();
  for (std::size_t i = 0; i < f->names.size(); ++i)
    f->refs.push_back({f->names[i].c_str(), has_url[i] ? f->urls[i].c_str() : nullptr});
  if (count) *count = static_cast<std::uint32_t>(f->refs.size());
  return f->refs.empty() ? nullptr : f->refs.data();
}

void NDIlib_find_destroy(rt::FindInstance* f) {
  S().record("NDIlib_find_destroy", f ? f->id : 0);
  if (!usable("NDIlib_find_destroy", f, "finder")) return;
  f->live = false;
  // The instance stays as a tombstone for the checks on a stale handle; its lists go.
  std::lock_guard fl(f->mutex);
  // Swapping with an empty vector gives the memory back, which clear() would not promise. Pointers
  // from an earlier listing end here.
  std::vector<std::string>().swap(f->names);
  std::vector<std::string>().swap(f->urls);
  std::vector<rt::SourceRef>().swap(f->refs);
}

// ---- routing ----

rt::RoutingInstance* NDIlib_routing_create(const rt::RoutingSettings* settings) {
  need_initialized("NDIlib_routing_create");
  if (!settings || !settings->ndi_name) {
    S().finding("NDIlib_routing_create called without a name");
    return nullptr;
  }
  std::string name = settings->ndi_name;
  if (S().should_fail(sim::Fail::RoutingCreate, name)) {
    S().record("NDIlib_routing_create", 0, name);
    return nullptr;
  }
  auto r = std::make_unique<rt::RoutingInstance>();
  r->id = S().next_id.fetch_add(1);
  r->requested_name = name;
  // Two names are kept: the published one is what receivers connect to and connections are counted
  // by, the requested one is used for simulated failures and in the record of the destroy.
  r->ndi_name = sim::network().published_name(name);
  r->groups = text(settings->groups);
  S().record("NDIlib_routing_create", r->id, name);
  auto* raw = r.get();
  {
    std::lock_guard lock(S().objects);
    S().routers.push_back(std::move(r));
  }
  {
    // Looking for existing sinks and joining the live routers happen under one exclusive lock, so
    // no change to the topology can fall between them. Receivers may already be waiting on this
    // name before the router exists.
    std::unique_lock lock(S().topo);
    raw->watched = S().sinks.contains(raw->ndi_name);
    S().live_routers.push_back(raw);
  }
  raw->pub = publish_local(raw->id, raw->ndi_name, settings->groups);
  return raw;
}

bool NDIlib_routing_change(rt::RoutingInstance* r, const rt::SourceRef* source) {
  S().record("NDIlib_routing_change", r ? r->id : 0, source && source->ndi_name ? source->ndi_name : "");
  if (!usable("NDIlib_routing_change", r, "routing")) return false;
  if (!source || !source->ndi_name) {
    S().finding("NDIlib_routing_change called without a source name");
    return false;
  }
  if (S().should_fail(sim::Fail::RoutingChange, r->requested_name)) return false;
  // Owns copies of both texts, as the caller's strings need not outlive the call.
  sim::Switch to{std::string(source->ndi_name), text(source->url_address)};
  {
    // The digest, the note in the state, the current source and the history change together under
    // the router's mutex. `current` is copied first, since the history takes the value by move.
    std::lock_guard lock(r->mutex);
    r->carried.store(sim::carried_digest(*to.source), std::memory_order_release);
    S().note_carried(*r, to.source);
    r->current = to;
    note_switch(r, std::move(to));
  }
  // A paced source that a received output now carries starts making pictures; the one it
  // carried before stops by itself once its frames reach nobody.
  S().switched_to(*r, source->ndi_name);
  return true;
}

bool NDIlib_routing_clear(rt::RoutingInstance* r) {
  S().record("NDIlib_routing_clear", r ? r->id : 0);
  if (!usable("NDIlib_routing_clear", r, "routing")) return false;
  if (S().should_fail(sim::Fail::RoutingClear, r->requested_name)) return false;
  std::lock_guard lock(r->mutex);
  // A router that carries nothing has 0 in place of a source digest. The history gets an empty
  // switch, so that the clear shows up as a step of its own.
  r->carried.store(0, std::memory_order_release);
  S().note_carried(*r, std::nullopt);
  r->current.reset();
  note_switch(r, sim::Switch{});
  return true;
}

int NDIlib_routing_get_no_connections(rt::RoutingInstance* r, std::uint32_t timeout_ms) {
  S().record("NDIlib_routing_get_no_connections", r ? r->id : 0, fmt::format("timeout {}", timeout_ms));
  if (!usable("NDIlib_routing_get_no_connections", r, "routing")) return 0;
  return connections_of(r->ndi_name, timeout_ms);
}

void NDIlib_routing_destroy(rt::RoutingInstance* r) {
  S().record("NDIlib_routing_destroy", r ? r->id : 0, r ? r->requested_name : "");
  if (!usable("NDIlib_routing_destroy", r, "routing")) return;
  r->live = false;
  // The router leaves the topology before its carried source is withdrawn. Its mutex is taken only
  // afterwards, so it is not held together with the topology lock here.
  unpublish_local(r->pub, r);
  std::lock_guard lock(r->mutex);
  S().note_carried(*r, std::nullopt);
}

// ---- sending ----

rt::SendInstance* NDIlib_send_create(const rt::SendSettings* settings) {
  need_initialized("NDIlib_send_create");
  if (!settings || !settings->ndi_name) {
    S().finding("NDIlib_send_create called without a name");
    return nullptr;
  }
  std::string name = settings->ndi_name;
  if (S().should_fail(sim::Fail::SendCreate, name)) {
    S().record("NDIlib_send_create", 0, name);
    return nullptr;
  }
  auto x = std::make_unique<rt::SendInstance>();
  x->id = S().next_id.fetch_add(1);
  x->requested_name = name;
  x->ndi_name = sim::network().published_name(name);
  x->groups = text(settings->groups);
  x->clock_video = settings->clock_video;
  x->clock_audio = settings->clock_audio;
  S().record("NDIlib_send_create", x->id, name);
  auto* raw = x.get();
  {
    std::lock_guard lock(S().objects);
    S().senders.push_back(std::move(x));
  }
  raw->pub = publish_local(raw->id, raw->ndi_name, settings->groups);
  return raw;
}

void NDIlib_send_send_video_v2(rt::SendInstance* x, const rt::VideoFrame* frame) {
  S().record("NDIlib_send_send_video_v2", x ? x->id : 0);
  if (!usable("NDIlib_send_send_video_v2", x, "sender") || !frame) return;
  sim::Video v;
  v.width = frame->width;
  v.height = frame->height;
  v.fourcc = frame->fourcc;
  v.frame_rate_n = frame->frame_rate_n;
  v.frame_rate_d = frame->frame_rate_d;
  v.aspect_ratio = frame->aspect_ratio;
  v.frame_format = frame->frame_format;
  v.timecode = frame->timecode;
  v.timestamp = frame->timestamp;
  v.line_stride = frame->line_stride;
  v.data = captured_buffer(frame->runtime_ref, frame->data);
  // Copies when the frame is not an unchanged captured one. The size comes from the format,
  // dimensions and stride, so the caller's buffer must hold that many bytes.
  if (!v.data) v.data = copy_bytes(frame->data, sim::video_size(frame->fourcc, frame->width, frame->height, frame->line_stride));
  if (frame->metadata) v.metadata = std::string(frame->metadata);
  {
    std::lock_guard lock(x->mutex);
    ++x->video_sent;
    // The copy kept for inspection shares the picture's buffer with the frame that is emitted;
    // only the description is duplicated. The emit itself runs without the sender's mutex.
    x->last_video = v;
  }
  S().emit(x->ndi_name, sim::Frame(std::move(v)));
}

void NDIlib_send_send_audio_v3(rt::SendInstance* x, const rt::AudioFrame* frame) {
  S().record("NDIlib_send_send_audio_v3", x ? x->id : 0);
  if (!usable("NDIlib_send_send_audio_v3", x, "sender") || !frame) return;
  sim::Audio a;
  a.sample_rate = frame->sample_rate;
  a.channels = frame->channels;
  a.samples = frame->samples;
  a.fourcc = frame->fourcc;
  a.channel_stride = frame->channel_stride;
  a.timecode = frame->timecode;
  a.timestamp = frame->timestamp;
  a.data = captured_buffer(frame->runtime_ref, frame->data);
  // The size counts channels times their stride through the shared helper, so a gap between planes
  // must be part of the caller's buffer.
  if (!a.data) a.data = copy_bytes(frame->data, sim::audio_size(frame->channels, frame->samples, frame->channel_stride));
  if (frame->metadata) a.metadata = std::string(frame->metadata);
  {
    std::lock_guard lock(x->mutex);
    ++x->audio_sent;
    x->last_audio = a;
  }
  S().emit(x->ndi_name, sim::Frame(std::move(a)));
}

void NDIlib_send_send_metadata(rt::SendInstance* x, const rt::MetadataFrame* frame) {
  S().record("NDIlib_send_send_metadata", x ? x->id : 0);
  if (!usable("NDIlib_send_send_metadata", x, "sender") || !frame) return;
  sim::Metadata m;
  m.timecode = frame->timecode;
  // Stops at the first zero byte or at `length`, whichever comes first: "abc" with its terminator
  // and length 4 gives three characters. A length of 0 or less gives an empty text.
  if (frame->data) m.text = std::string(frame->data, strnlen(frame->data, frame->length > 0 ? frame->length : 0));
  {
    std::lock_guard lock(x->mutex);
    ++x->metadata_sent;
    x->last_metadata = m;
  }
  S().emit(x->ndi_name, sim::Frame(std::move(m)));
}

int NDIlib_send_get_no_connections(rt::SendInstance* x, std::uint32_t timeout_ms) {
  S().record("NDIlib_send_get_no_connections", x ? x->id : 0, fmt::format("timeout {}", timeout_ms));
  if (!usable("NDIlib_send_get_no_connections", x, "sender")) return 0;
  return connections_of(x->ndi_name, timeout_ms);
}

void NDIlib_send_set_failover(rt::SendInstance* x, const rt::SourceRef* source) {
  S().record("NDIlib_send_set_failover", x ? x->id : 0, source && source->ndi_name ? source->ndi_name : "");
  if (!usable("NDIlib_send_set_failover", x, "sender")) return;
  std::lock_guard lock(x->mutex);
  // A null source, or one without a name, removes the failover.
  if (source && source->ndi_name) x->failover = sim::Switch{std::string(source->ndi_name), text(source->url_address)};
  else x->failover.reset();
}

void NDIlib_send_destroy(rt::SendInstance* x) {
  S().record("NDIlib_send_destroy", x ? x->id : 0, x ? x->requested_name : "");
  if (!usable("NDIlib_send_destroy", x, "sender")) return;
  x->live = false;
  unpublish_local(x->pub, nullptr);
  // The instance stays as a tombstone for the checks on a stale handle; the last frames it
  // sent, whole pictures each, go with it.
  std::lock_guard lock(x->mutex);
  x->last_video.reset();
  x->last_audio.reset();
  x->last_metadata.reset();
}

// ---- receiving ----

rt::RecvInstance* NDIlib_recv_create_v3(const rt::RecvSettings* settings) {
  need_initialized("NDIlib_recv_create_v3");
  rt::RecvSettings defaults;
  const auto& st = settings ? *settings : defaults;
  std::string source = st.source.ndi_name ? st.source.ndi_name : "";
  if (S().should_fail(sim::Fail::RecvCreate, source)) {
    S().record("NDIlib_recv_create_v3", 0, source);
    return nullptr;
  }
  auto r = std::make_unique<rt::RecvInstance>();
  r->id = S().next_id.fetch_add(1);
  r->receiver_name = st.receiver_name ? st.receiver_name : "";
  r->source_name = source;
  r->url = text(st.source.url_address);
  r->color_format = st.color_format;
  r->bandwidth = st.bandwidth;
  r->allow_video_fields = st.allow_video_fields;
  // The sink is connected before the receiver joins the state's list, so a listed receiver has its
  // sink.
  r->sink = S().connect(source, st.bandwidth);
  S().record("NDIlib_recv_create_v3", r->id, source);
  auto* raw = r.get();
  std::lock_guard lock(S().objects);
  S().receivers.push_back(std::move(r));
  return raw;
}

// Takes the next queued frame of a kind the caller has room for: a null pointer means that kind is
// not wanted. None means the time-out passed, Error a bad instance. Each captured frame must go
// back through its own free call, and until then the pointers in the filled structure refer to the
// stored frame.
rt::FrameKind NDIlib_recv_capture_v3(rt::RecvInstance* r, rt::VideoFrame* video, rt::AudioFrame* audio,
                                     rt::MetadataFrame* metadata, std::uint32_t timeout_ms) {
  S().record("NDIlib_recv_capture_v3", r ? r->id : 0);
  if (!usable("NDIlib_recv_capture_v3", r, "receiver")) return rt::FrameKind::Error;
  auto got = r->sink->pop(video != nullptr, audio != nullptr, metadata != nullptr,
                          std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms));
  if (!got) return rt::FrameKind::None;
  const sim::Frame* stored = nullptr;
  rt::FrameKind kind = std::holds_alternative<sim::Video>(*got)   ? rt::FrameKind::Video
                       : std::holds_alternative<sim::Audio>(*got) ? rt::FrameKind::Audio
                                                                  : rt::FrameKind::Metadata;
  // The frame is moved into the table before the caller's structure is filled, as pointers into
  // the local value would die with this call.
  auto ref = hold(r, kind, std::move(*got), &stored);
  r->captured.fetch_add(1);
  r->outstanding.fetch_add(1);
  if (auto* v = std::get_if<sim::Video>(stored)) {
    *video = rt::VideoFrame{};
    video->width = v->width;
    video->height = v->height;
    video->fourcc = v->fourcc;
    video->frame_rate_n = v->frame_rate_n;
    video->frame_rate_d = v->frame_rate_d;
    video->aspect_ratio = v->aspect_ratio;
    video->frame_format = v->frame_format;
    video->timecode = v->timecode;
    video->timestamp = v->timestamp;
    video->line_stride = v->line_stride;
    video->data = v->data ? v->data->data() : nullptr;
    video->metadata = v->metadata ? v->metadata->c_str() : nullptr;
    video->runtime_ref = ref;
  } else if (auto* a = std::get_if<sim::Audio>(stored)) {
    *audio = rt::AudioFrame{};
    audio->sample_rate = a->sample_rate;
    audio->channels = a->channels;
    audio->samples = a->samples;
    audio->fourcc = a->fourcc;
    audio->channel_stride = a->channel_stride;
    audio->timecode = a->timecode;
    audio->timestamp = a->timestamp;
    audio->data = a->data ? a->data->data() : nullptr;
    audio->metadata = a->metadata ? a->metadata->c_str() : nullptr;
    audio->runtime_ref = ref;
  } else if (auto* m = std::get_if<sim::Metadata>(stored)) {
    *metadata = rt::MetadataFrame{};
    metadata->timecode = m->timecode;
    metadata->data = m->text.c_str();
    // Counts the terminating zero: a text of three characters is reported as 4.
    metadata->length = static_cast<int>(m->text.size() + 1);
    metadata->runtime_ref = ref;
  }
  return kind;
}

void NDIlib_recv_free_video_v2(rt::RecvInstance* r, const rt::VideoFrame* frame) {
  give_back("NDIlib_recv_free_video_v2", r, frame ? frame->runtime_ref : 0, rt::FrameKind::Video);
}

void NDIlib_recv_free_audio_v3(rt::RecvInstance* r, const rt::AudioFrame* frame) {
  give_back("NDIlib_recv_free_audio_v3", r, frame ? frame->runtime_ref : 0, rt::FrameKind::Audio);
}

void NDIlib_recv_free_metadata(rt::RecvInstance* r, const rt::MetadataFrame* frame) {
  give_back("NDIlib_recv_free_metadata", r, frame ? frame->runtime_ref : 0, rt::FrameKind::Metadata);
}

void NDIlib_recv_get_performance(rt::RecvInstance* r, rt::FrameTotals* total, rt::FrameTotals* dropped) {
  S().record("NDIlib_recv_get_performance", r ? r->id : 0);
  if (!usable("NDIlib_recv_get_performance", r, "receiver")) return;
  if (total) *total = r->sink->totals();
  if (dropped) *dropped = r->sink->dropped();
}

void NDIlib_recv_get_queue(rt::RecvInstance* r, rt::QueueDepths* queued) {
  S().record("NDIlib_recv_get_queue", r ? r->id : 0);
  if (!usable("NDIlib_recv_get_queue", r, "receiver")) return;
  if (queued) *queued = r->sink->depths();
}

int NDIlib_recv_get_no_connections(rt::RecvInstance* r) {
  S().record("NDIlib_recv_get_no_connections", r ? r->id : 0);
  if (!usable("NDIlib_recv_get_no_connections", r, "receiver")) return 0;
  std::shared_lock lock(S().topo);
  // A receiver has one source, so the answer is 0 or 1. It asks whether an online publisher has
  // the exact name, not whether frames have arrived.
  for (auto& pub : S().publishers)
    if (pub->online && pub->ndi_name == r->source_name) return 1;
  return 0;
}

void NDIlib_recv_destroy(rt::RecvInstance* r) {
  S().record("NDIlib_recv_destroy", r ? r->id : 0);
  if (!usable("NDIlib_recv_destroy", r, "receiver")) return;
  r->live = false;
  // Disconnected before the queue is cleared; the other way round, a frame could still land in the
  // emptied queue.
  S().disconnect(r->sink);
  // The instance stays as a tombstone for the checks on a stale handle; the frames still
  // queued for it go. Frames it captured and never freed stay outstanding, for the check.
  r->sink->clear();
}

}  // namespace

namespace vestrel::ndi::sim {

const rt::Runtime& runtime() {
  // Built at compile time and shared by every caller, so the reference stays valid for the whole
  // run. The entries must follow the order of the members in the structure, as designated
  // initialisers require.
  static constexpr rt::Runtime table{
    .NDIlib_is_supported_CPU = &NDIlib_is_supported_CPU,
    .NDIlib_initialize = &NDIlib_initialize,
    .NDIlib_version = &NDIlib_version,
    .NDIlib_find_create_v2 = &NDIlib_find_create_v2,
    .NDIlib_find_wait_for_sources = &NDIlib_find_wait_for_sources,
    .NDIlib_find_get_current_sources = &NDIlib_find_get_current_sources,
    .NDIlib_find_destroy = &NDIlib_find_destroy,
    .NDIlib_routing_create = &NDIlib_routing_create,
    .NDIlib_routing_change = &NDIlib_routing_change,
    .NDIlib_routing_clear = &NDIlib_routing_clear,
    .NDIlib_routing_get_no_connections = &NDIlib_routing_get_no_connections,
    .NDIlib_routing_destroy = &NDIlib_routing_destroy,
    .NDIlib_send_create = &NDIlib_send_create,
    .NDIlib_send_send_video_v2 = &NDIlib_send_send_video_v2,
    .NDIlib_send_send_audio_v3 = &NDIlib_send_send_audio_v3,
    .NDIlib_send_send_metadata = &NDIlib_send_send_metadata,
    .NDIlib_send_get_no_connections = &NDIlib_send_get_no_connections,
    .NDIlib_send_set_failover = &NDIlib_send_set_failover,
    .NDIlib_send_destroy = &NDIlib_send_destroy,
    .NDIlib_recv_create_v3 = &NDIlib_recv_create_v3,
    .NDIlib_recv_capture_v3 = &NDIlib_recv_capture_v3,
    .NDIlib_recv_free_video_v2 = &NDIlib_recv_free_video_v2,
    .NDIlib_recv_free_audio_v3 = &NDIlib_recv_free_audio_v3,
    .NDIlib_recv_free_metadata = &NDIlib_recv_free_metadata,
    .NDIlib_recv_get_performance = &NDIlib_recv_get_performance,
    .NDIlib_recv_get_queue = &NDIlib_recv_get_queue,
    .NDIlib_recv_get_no_connections = &NDIlib_recv_get_no_connections,
    .NDIlib_recv_destroy = &NDIlib_recv_destroy,
  };
  return table;
}

}  // namespace vestrel::ndi::sim
