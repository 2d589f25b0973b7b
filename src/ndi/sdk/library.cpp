// Opening the installed NDI runtime with the system's loader, resolving its functions by name,
// and the runtime table that converts between the engine's records and the library's. Pixel
// and sample data pass by pointer; a captured frame's record stays alive until it is freed,
// so that the library gets back the very record it filled.
#include "ndi/sdk/library.hpp"

#include <dlfcn.h>
#include <link.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "ndi/sdk/abi.hpp"

namespace vestrel::ndi::sdk {

namespace {

// The functions of the one library the process has opened; set once, before any table call.
Functions g{};

// Our enums carry the library's numbers, so a conversion is a cast.
static_assert(static_cast<int>(rt::ColorFormat::BgrxBgra) == static_cast<int>(NDIlib_recv_color_format_e::BGRX_BGRA) &&
              static_cast<int>(rt::ColorFormat::UyvyBgra) == static_cast<int>(NDIlib_recv_color_format_e::UYVY_BGRA) &&
              static_cast<int>(rt::ColorFormat::RgbxRgba) == static_cast<int>(NDIlib_recv_color_format_e::RGBX_RGBA) &&
              static_cast<int>(rt::ColorFormat::UyvyRgba) == static_cast<int>(NDIlib_recv_color_format_e::UYVY_RGBA) &&
              static_cast<int>(rt::ColorFormat::Fastest) == static_cast<int>(NDIlib_recv_color_format_e::fastest) &&
              static_cast<int>(rt::ColorFormat::Best) == static_cast<int>(NDIlib_recv_color_format_e::best));
// recv_create casts a bandwidth straight into the library's settings, so a number that drifted
// apart would ask for another bandwidth without a word; here it stops the build instead.
static_assert(static_cast<int>(rt::Bandwidth::MetadataOnly) == static_cast<int>(NDIlib_recv_bandwidth_e::metadata_only) &&
              static_cast<int>(rt::Bandwidth::Lowest) == static_cast<int>(NDIlib_recv_bandwidth_e::lowest) &&
              static_cast<int>(rt::Bandwidth::AudioOnly) == static_cast<int>(NDIlib_recv_bandwidth_e::audio_only) &&
              static_cast<int>(rt::Bandwidth::Highest) == static_cast<int>(NDIlib_recv_bandwidth_e::highest));
// The frame format is cast both ways, in to_sdk for frames sent and in from_sdk for frames
// captured, so these numbers have to match in both directions.
static_assert(static_cast<int>(rt::FrameFormat::Interleaved) == static_cast<int>(NDIlib_frame_format_type_e::interleaved) &&
              static_cast<int>(rt::FrameFormat::Progressive) == static_cast<int>(NDIlib_frame_format_type_e::progressive) &&
              static_cast<int>(rt::FrameFormat::Field0) == static_cast<int>(NDIlib_frame_format_type_e::field_0) &&
              static_cast<int>(rt::FrameFormat::Field1) == static_cast<int>(NDIlib_frame_format_type_e::field_1));
// These are the three kinds that recv_capture handles by case, because each of them comes with a
// filled record.
static_assert(static_cast<int>(rt::FrameKind::Video) == static_cast<int>(NDIlib_frame_type_e::video) &&
              static_cast<int>(rt::FrameKind::Audio) == static_cast<int>(NDIlib_frame_type_e::audio) &&
              static_cast<int>(rt::FrameKind::Metadata) == static_cast<int>(NDIlib_frame_type_e::metadata));
// Format codes pass through to_sdk and from_sdk as plain numbers, with no table between them.
static_assert(static_cast<std::int32_t>(rt::fourcc::FLTp) == static_cast<std::int32_t>(NDIlib_FourCC_audio_type_e::FLTP));

// ---- handles and records ----

template <class T>
void* sdk_of(T* instance) {
  // Turns our typed handle back into the library's pointer for routing, send and receive
  // instances. A finder's handle must not go through here: it points at a FindBox, not at the
  // library's instance.
  return reinterpret_cast<void*>(instance);
}
// Gives a pointer the opaque type that callers hold. Nothing is allocated, so a null from the
// library stays null and still tells the caller that creation failed.
template <class T>
T* ours(void* instance) {
  return reinterpret_cast<T*>(instance);
}

// A finder of ours: the library's instance and the source list handed out from its last call.
struct FindBox {
  // What the library's find calls take; find_destroy gives it back to the library.
  NDIlib_find_instance_t instance;
  // Owns the array that find_sources returns, so a caller's pointer into it holds only until the
  // next find_sources or find_destroy on the same finder.
  std::vector<rt::SourceRef> sources;
};

// Filled by position, so the order has to follow the members of NDIlib_source_t.
NDIlib_source_t to_sdk(const rt::SourceRef& s) { return {s.ndi_name, s.url_address}; }

// Builds the library's record for one send. Only the description is copied: picture and metadata
// stay in the caller's memory and have to last through the call. The frame's runtime_ref is left
// out, so sending a captured frame does not free it.
NDIlib_video_frame_v2_t to_sdk(const rt::VideoFrame& f) {
  NDIlib_video_frame_v2_t v{};
  v.xres = f.width;
  v.yres = f.height;
  v.FourCC = static_cast<NDIlib_FourCC_video_type_e>(f.fourcc);
  v.frame_rate_N = f.frame_rate_n;
  v.frame_rate_D = f.frame_rate_d;
  v.picture_aspect_ratio = f.aspect_ratio;
  v.frame_format_type = static_cast<NDIlib_frame_format_type_e>(f.frame_format);
  v.timecode = f.timecode;
  v.p_data = const_cast<std::uint8_t*>(f.data);  // sends only read it
  v.line_stride_in_bytes = f.line_stride;
  v.p_metadata = f.metadata;
  v.timestamp = f.timestamp;
  return v;
}

// The audio twin of the video conversion, with the same borrowing of data and metadata; the
// distance between channels takes the place of the line stride.
NDIlib_audio_frame_v3_t to_sdk(const rt::AudioFrame& f) {
  NDIlib_audio_frame_v3_t a{};
  a.sample_rate = f.sample_rate;
  a.no_channels = f.channels;
  a.no_samples = f.samples;
  a.timecode = f.timecode;
  a.FourCC = static_cast<NDIlib_FourCC_audio_type_e>(f.fourcc);
  a.p_data = const_cast<std::uint8_t*>(f.data);
  a.channel_stride_in_bytes = f.channel_stride;
  a.p_metadata = f.metadata;
  a.timestamp = f.timestamp;
  return a;
}

// Filled by position as well: length, timecode, data.
NDIlib_metadata_frame_t to_sdk(const rt::MetadataFrame& f) {
  return {f.length, f.timecode, const_cast<char*>(f.data)};
}

// The record's address as a number, the form in which a frame carries it between capture and free.
// Zero stands for no record, and the recv_free functions do nothing for it.
std::uint64_t ref_of(const void* record) { return reinterpret_cast<std::uintptr_t>(record); }

// Takes the record by reference because its own address goes into the frame. It has to be called
// with the heap record that was captured, not with a local copy: recv_free_video later turns that
// address back into the record.
rt::VideoFrame from_sdk(const NDIlib_video_frame_v2_t& v) {
  rt::VideoFrame f;
  f.width = v.xres;
  f.height = v.yres;
  f.fourcc = static_cast<rt::FourCC>(v.FourCC);
  f.frame_rate_n = v.frame_rate_N;
  f.frame_rate_d = v.frame_rate_D;
  f.aspect_ratio = v.picture_aspect_ratio;
  f.frame_format = static_cast<rt::FrameFormat>(v.frame_format_type);
  f.timecode = v.timecode;
  f.data = v.p_data;
  f.line_stride = v.line_stride_in_bytes;
  f.metadata = v.p_metadata;
  f.timestamp = v.timestamp;
  f.runtime_ref = ref_of(&v);
  return f;
}

// As for video, the argument's address becomes runtime_ref, so the argument has to be the captured
// record itself.
rt::AudioFrame from_sdk(const NDIlib_audio_frame_v3_t& a) {
  rt::AudioFrame f;
  f.sample_rate = a.sample_rate;
  f.channels = a.no_channels;
  f.samples = a.no_samples;
  f.timecode = a.timecode;
  f.fourcc = static_cast<rt::FourCC>(a.FourCC);
  f.data = a.p_data;
  f.channel_stride = a.channel_stride_in_bytes;
  f.metadata = a.p_metadata;
  f.timestamp = a.timestamp;
  f.runtime_ref = ref_of(&a);
  return f;
}

// Same rule again: the reference leads back to this record, which recv_free_metadata hands to the
// library.
rt::MetadataFrame from_sdk(const NDIlib_metadata_frame_t& m) {
  rt::MetadataFrame f;
  f.length = m.length;
  f.timecode = m.timecode;
  f.data = m.p_data;
  f.runtime_ref = ref_of(&m);
  return f;
}

// The records a capture is given. Each thread keeps one of each kind at hand: a capture that
// brings nothing allocates nothing, and a freed record is the next capture's.
template <class T>
struct Spare {
  // Empty before the thread's first capture of this kind, and again from hand_out until the next
  // ready or take_back.
  std::unique_ptr<T> record;

  // Returns a blank record for the library to fill while the spare keeps owning it. If the capture
  // brings something of another kind, the record simply waits here for the next call.
  T* ready() {
    // Allocates only when the last record left with a frame or none was ever made. The reset on
    // the next line then clears an old capture's fields in place, so the address stays the same.
    if (!record) record = std::make_unique<T>();
    *record = T{};
    return record.get();
  }
  // The filled record leaves with the frame until it is freed.
  T* hand_out() { return record.release(); }
  // Keeps at most one record. If a thread captures A and then B without freeing, both leave
  // through hand_out; freeing A fills the empty slot, and freeing B finds it taken and deletes B.
  // The record has to come from hand_out, since it is owned, and in the end deleted, as one made
  // by make_unique.
  void take_back(T* freed) {
    if (!record) record.reset(freed);
    else delete freed;
  }
};
// Per thread, so captures need no lock here. A frame freed on another thread than the one that
// captured it leaves its record with the freeing thread; that works because any thread may own the
// heap record.
thread_local Spare<NDIlib_video_frame_v2_t> t_video;
thread_local Spare<NDIlib_audio_frame_v3_t> t_audio;
thread_local Spare<NDIlib_metadata_frame_t> t_metadata;

// ---- the table ----

bool is_supported_cpu() { return g.NDIlib_is_supported_CPU(); }
// Like the other table functions, this calls through g without a check: open_one hands out the
// table only after g is completely filled.
bool initialize() { return g.NDIlib_initialize(); }
const char* version() { return g.NDIlib_version(); }

// Unlike the other instances, a finder is wrapped in a FindBox, because the source list has to be
// converted and kept somewhere between calls.
rt::FindInstance* find_create(const rt::FindSettings* s) {
  NDIlib_find_create_t settings{};
  // Positional again. With no settings the library gets a null pointer below, not this blank
  // record, so that its own defaults apply.
  if (s) settings = {s->show_local_sources, s->groups, s->extra_ips};
  auto* instance = g.NDIlib_find_create_v2(s ? &settings : nullptr);
  // Checked before the box is made, so a failed creation returns null and leaves nothing to free.
  if (!instance) return nullptr;
  return ours<rt::FindInstance>(new FindBox{instance, {}});
}

// Unwraps the box to reach the library's instance; the wait itself does not touch the list handed
// out earlier.
bool find_wait(rt::FindInstance* f, std::uint32_t timeout_ms) {
  return g.NDIlib_find_wait_for_sources(reinterpret_cast<FindBox*>(f)->instance, timeout_ms);
}

// Converts the library's current list into the box's own array and returns that array. The array
// is rewritten on each call, so calls on one finder must not overlap with the use of an earlier
// result.
const rt::SourceRef* find_sources(rt::FindInstance* f, std::uint32_t* count) {
  auto* box = reinterpret_cast<FindBox*>(f);
  std::uint32_t n = 0;
  const NDIlib_source_t* list = g.NDIlib_find_get_current_sources(box->instance, &n);
  // From here on the array returned by the previous call is no longer valid.
  box->sources.clear();
  if (list)
    for (std::uint32_t i = 0; i < n; ++i) box->sources.push_back({list[i].p_ndi_name, list[i].p_url_address});
  // The count is optional and is taken from the converted list, so it is 0 when the library
  // returned no list, whatever it wrote to n.
  if (count) *count = static_cast<std::uint32_t>(box->sources.size());
  // An empty list is always reported as null, rather than as whatever data() gives for an empty
  // vector.
  return box->sources.empty() ? nullptr : box->sources.data();
}

// Takes the box back from the handle. The library's instance is destroyed first, in the body, and
// the box with its source array goes when the function ends.
void find_destroy(rt::FindInstance* f) {
  std::unique_ptr<FindBox> box(reinterpret_cast<FindBox*>(f));
  g.NDIlib_find_destroy(box->instance);
}

rt::RoutingInstance* routing_create(const rt::RoutingSettings* s) {
  NDIlib_routing_create_t settings{};
  if (s) settings = {s->ndi_name, s->groups};
  return ours<rt::RoutingInstance>(g.NDIlib_routing_create(s ? &settings : nullptr));
}
// A null source is passed on as null and not as a source with empty fields, which would be a
// different request.
bool routing_change(rt::RoutingInstance* r, const rt::SourceRef* source) {
  NDIlib_source_t to{};
  if (source) to = to_sdk(*source);
  return g.NDIlib_routing_change(sdk_of(r), source ? &to : nullptr);
}
bool routing_clear(rt::RoutingInstance* r) { return g.NDIlib_routing_clear(sdk_of(r)); }
int routing_connections(rt::RoutingInstance* r, std::uint32_t timeout_ms) {
  return g.NDIlib_routing_get_no_connections(sdk_of(r), timeout_ms);
}
void routing_destroy(rt::RoutingInstance* r) { g.NDIlib_routing_destroy(sdk_of(r)); }

rt::SendInstance* send_create(const rt::SendSettings* s) {
  NDIlib_send_create_t settings{};
  if (s) settings = {s->ndi_name, s->groups, s->clock_video, s->clock_audio};
  return ours<rt::SendInstance>(g.NDIlib_send_create(s ? &settings : nullptr));
}
// Uses the library's synchronous send, so a record on this function's stack and the caller's own
// pixels are enough; neither has to outlive the call.
void send_video(rt::SendInstance* x, const rt::VideoFrame* frame) {
  if (!frame) return g.NDIlib_send_send_video_v2(sdk_of(x), nullptr);
  const auto v = to_sdk(*frame);
  g.NDIlib_send_send_video_v2(sdk_of(x), &v);
}
void send_audio(rt::SendInstance* x, const rt::AudioFrame* frame) {
  if (!frame) return g.NDIlib_send_send_audio_v3(sdk_of(x), nullptr);
  const auto a = to_sdk(*frame);
  g.NDIlib_send_send_audio_v3(sdk_of(x), &a);
}
void send_metadata(rt::SendInstance* x, const rt::MetadataFrame* frame) {
  if (!frame) return g.NDIlib_send_send_metadata(sdk_of(x), nullptr);
  const auto m = to_sdk(*frame);
  g.NDIlib_send_send_metadata(sdk_of(x), &m);
}
int send_connections(rt::SendInstance* x, std::uint32_t timeout_ms) {
  return g.NDIlib_send_get_no_connections(sdk_of(x), timeout_ms);
}
// As in routing_change, a null source reaches the library as null.
void send_failover(rt::SendInstance* x, const rt::SourceRef* source) {
  NDIlib_source_t to{};
  if (source) to = to_sdk(*source);
  g.NDIlib_send_set_failover(sdk_of(x), source ? &to : nullptr);
}
void send_destroy(rt::SendInstance* x) { g.NDIlib_send_destroy(sdk_of(x)); }

rt::RecvInstance* recv_create(const rt::RecvSettings* s) {
  // Stays blank and unused when there are no settings, since null is then passed instead.
  NDIlib_recv_create_v3_t settings{};
  if (s) {
    settings.source_to_connect_to = to_sdk(s->source);
    settings.color_format = static_cast<NDIlib_recv_color_format_e>(s->color_format);
    settings.bandwidth = static_cast<NDIlib_recv_bandwidth_e>(s->bandwidth);
    settings.allow_video_fields = s->allow_video_fields;
    settings.p_ndi_recv_name = s->receiver_name;
  }
  return ours<rt::RecvInstance>(g.NDIlib_recv_create_v3(s ? &settings : nullptr));
}

// Lends the library one blank record for each kind the caller wants, and at most one comes back
// filled. That record leaves the thread's spare and lives on behind the frame's runtime_ref until
// the matching recv_free call; the others stay for the next capture.
rt::FrameKind recv_capture(rt::RecvInstance* r, rt::VideoFrame* video, rt::AudioFrame* audio,
                           rt::MetadataFrame* metadata, std::uint32_t timeout_ms) {
  // A kind the caller did not ask for is passed as null, and its spare is not touched.
  auto* v = video ? t_video.ready() : nullptr;
  auto* a = audio ? t_audio.ready() : nullptr;
  auto* m = metadata ? t_metadata.ready() : nullptr;
  const auto kind = g.NDIlib_recv_capture_v3(sdk_of(r), v, a, m, timeout_ms);
  switch (kind) {
    case NDIlib_frame_type_e::video:
      if (!v) return rt::FrameKind::None;  // a slot not given is never filled
      *video = from_sdk(*t_video.hand_out());
      return rt::FrameKind::Video;
    case NDIlib_frame_type_e::audio:
      if (!a) return rt::FrameKind::None;
      *audio = from_sdk(*t_audio.hand_out());
      return rt::FrameKind::Audio;
    case NDIlib_frame_type_e::metadata:
      if (!m) return rt::FrameKind::None;
      *metadata = from_sdk(*t_metadata.hand_out());
      return rt::FrameKind::Metadata;
    // Other answers, such as a timeout, bring no frame: the outputs are left as they were, no
    // record leaves its spare, and there is nothing to free.
    default:
      return static_cast<rt::FrameKind>(kind);
  }
}

// Ends the life of a captured video frame. The frame is const and keeps its reference afterwards,
// so the caller has to free each capture just once; by then the record may already serve the next
// capture or be deleted.
void recv_free_video(rt::RecvInstance* r, const rt::VideoFrame* frame) {
  if (!frame || !frame->runtime_ref) return;
  auto* record = reinterpret_cast<NDIlib_video_frame_v2_t*>(frame->runtime_ref);
  // The library needs the record intact to release the picture behind it, so this comes before
  // take_back, which may delete the record.
  g.NDIlib_recv_free_video_v2(sdk_of(r), record);
  t_video.take_back(record);
}
void recv_free_audio(rt::RecvInstance* r, const rt::AudioFrame* frame) {
  if (!frame || !frame->runtime_ref) return;
  auto* record = reinterpret_cast<NDIlib_audio_frame_v3_t*>(frame->runtime_ref);
  g.NDIlib_recv_free_audio_v3(sdk_of(r), record);
  t_audio.take_back(record);
}
// The same two steps as for video and audio, with the library's release before the record's reuse.
void recv_free_metadata(rt::RecvInstance* r, const rt::MetadataFrame* frame) {
  if (!frame || !frame->runtime_ref) return;
  auto* record = reinterpret_cast<NDIlib_metadata_frame_t*>(frame->runtime_ref);
  g.NDIlib_recv_free_metadata(sdk_of(r), record);
  t_metadata.take_back(record);
}

void recv_performance(rt::RecvInstance* r, rt::FrameTotals* total, rt::FrameTotals* dropped) {
  NDIlib_recv_performance_t t{}, d{};
  // Each half is asked for only if the caller wants it; the blank records give zero counts for
  // anything the library leaves unwritten.
  g.NDIlib_recv_get_performance(sdk_of(r), total ? &t : nullptr, dropped ? &d : nullptr);
  if (total) *total = {t.video_frames, t.audio_frames, t.metadata_frames};
  if (dropped) *dropped = {d.video_frames, d.audio_frames, d.metadata_frames};
}
void recv_queue(rt::RecvInstance* r, rt::QueueDepths* queued) {
  NDIlib_recv_queue_t q{};
  g.NDIlib_recv_get_queue(sdk_of(r), queued ? &q : nullptr);
  if (queued) *queued = {q.video_frames, q.audio_frames, q.metadata_frames};
}
int recv_connections(rt::RecvInstance* r) { return g.NDIlib_recv_get_no_connections(sdk_of(r)); }
void recv_destroy(rt::RecvInstance* r) { g.NDIlib_recv_destroy(sdk_of(r)); }

// A constant with static storage, so the pointer to it in Loaded holds for the whole process.
// Designated initialisers have to follow the order of the members in rt::Runtime.
constexpr rt::Runtime kTable{
    .NDIlib_is_supported_CPU = &is_supported_cpu,
    .NDIlib_initialize = &initialize,
    .NDIlib_version = &version,
    .NDIlib_find_create_v2 = &find_create,
    .NDIlib_find_wait_for_sources = &find_wait,
    .NDIlib_find_get_current_sources = &find_sources,
    .NDIlib_find_destroy = &find_destroy,
    .NDIlib_routing_create = &routing_create,
    .NDIlib_routing_change = &routing_change,
    .NDIlib_routing_clear = &routing_clear,
    .NDIlib_routing_get_no_connections = &routing_connections,
    .NDIlib_routing_destroy = &routing_destroy,
    .NDIlib_send_create = &send_create,
    .NDIlib_send_send_video_v2 = &send_video,
    .NDIlib_send_send_audio_v3 = &send_audio,
    .NDIlib_send_send_metadata = &send_metadata,
    .NDIlib_send_get_no_connections = &send_connections,
    .NDIlib_send_set_failover = &send_failover,
    .NDIlib_send_destroy = &send_destroy,
    .NDIlib_recv_create_v3 = &recv_create,
    .NDIlib_recv_capture_v3 = &recv_capture,
    .NDIlib_recv_free_video_v2 = &recv_free_video,
    .NDIlib_recv_free_audio_v3 = &recv_free_audio,
    .NDIlib_recv_free_metadata = &recv_free_metadata,
    .NDIlib_recv_get_performance = &recv_performance,
    .NDIlib_recv_get_queue = &recv_queue,
    .NDIlib_recv_get_no_connections = &recv_connections,
    .NDIlib_recv_destroy = &recv_destroy,
};

// ---- loading ----

template <class Fn>
void resolve(void* library, const char* name, Fn& slot, const char*& missing) {
  // Once one name is missing the later lookups do nothing, so `missing` keeps the first.
  if (missing) return;
  // dlsym gives only an address; the signature comes from the type of the slot. The compiler
  // cannot check that the name and the slot belong together, so each pair in resolve_all has to be
  // matched by hand.
  slot = reinterpret_cast<Fn>(::dlsym(library, name));
  if (!slot) missing = name;
}

// Every function by name, in the order of the library's interface; the first one missing.
const char* resolve_all(void* library, Functions& f) {
  const char* missing = nullptr;
  resolve(library, "NDIlib_is_supported_CPU", f.NDIlib_is_supported_CPU, missing);
  resolve(library, "NDIlib_initialize", f.NDIlib_initialize, missing);
  resolve(library, "NDIlib_version", f.NDIlib_version, missing);
  resolve(library, "NDIlib_find_create_v2", f.NDIlib_find_create_v2, missing);
  resolve(library, "NDIlib_find_wait_for_sources", f.NDIlib_find_wait_for_sources, missing);
  resolve(library, "NDIlib_find_get_current_sources", f.NDIlib_find_get_current_sources, missing);
  resolve(library, "NDIlib_find_destroy", f.NDIlib_find_destroy, missing);
  resolve(library, "NDIlib_routing_create", f.NDIlib_routing_create, missing);
  resolve(library, "NDIlib_routing_change", f.NDIlib_routing_change, missing);
  resolve(library, "NDIlib_routing_clear", f.NDIlib_routing_clear, missing);
  resolve(library, "NDIlib_routing_get_no_connections", f.NDIlib_routing_get_no_connections, missing);
  resolve(library, "NDIlib_routing_destroy", f.NDIlib_routing_destroy, missing);
  resolve(library, "NDIlib_send_create", f.NDIlib_send_create, missing);
  resolve(library, "NDIlib_send_send_video_v2", f.NDIlib_send_send_video_v2, missing);
  resolve(library, "NDIlib_send_send_audio_v3", f.NDIlib_send_send_audio_v3, missing);
  resolve(library, "NDIlib_send_send_metadata", f.NDIlib_send_send_metadata, missing);
  resolve(library, "NDIlib_send_get_no_connections", f.NDIlib_send_get_no_connections, missing);
  resolve(library, "NDIlib_send_set_failover", f.NDIlib_send_set_failover, missing);
  resolve(library, "NDIlib_send_destroy", f.NDIlib_send_destroy, missing);
  resolve(library, "NDIlib_recv_create_v3", f.NDIlib_recv_create_v3, missing);
  resolve(library, "NDIlib_recv_capture_v3", f.NDIlib_recv_capture_v3, missing);
  resolve(library, "NDIlib_recv_free_video_v2", f.NDIlib_recv_free_video_v2, missing);
  resolve(library, "NDIlib_recv_free_audio_v3", f.NDIlib_recv_free_audio_v3, missing);
  resolve(library, "NDIlib_recv_free_metadata", f.NDIlib_recv_free_metadata, missing);
  resolve(library, "NDIlib_recv_get_performance", f.NDIlib_recv_get_performance, missing);
  resolve(library, "NDIlib_recv_get_queue", f.NDIlib_recv_get_queue, missing);
  resolve(library, "NDIlib_recv_get_no_connections", f.NDIlib_recv_get_no_connections, missing);
  resolve(library, "NDIlib_recv_destroy", f.NDIlib_recv_destroy, missing);
  // Null when every function was found.
  return missing;
}

// Held through the whole of open_one, so two threads cannot both load a library. The table
// functions read g without it, which works because g is written once, before the table is first
// handed out.
std::mutex g_mutex;
std::optional<Loaded> g_loaded;  // under g_mutex
std::string g_asked;             // the place the search asked for, under g_mutex

// The file the loader actually opened for `library`, which a bare name does not tell.
std::string opened_file(void* library, const std::string& asked) {
  link_map* map = nullptr;
  // The loader's name may be empty, and then the name asked for is the best answer there is. The
  // text is copied into a string on return, so it does not depend on the link map.
  if (::dlinfo(library, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name && *map->l_name) return map->l_name;
  return asked;
}

std::string loader_error() {
  // dlerror also clears the error it reports, so this is called once, straight after the dlopen
  // that failed, and its text is kept.
  const char* text = ::dlerror();
  return text ? text : "unknown loader error";
}

// Opens `path`; nothing when it is a bare name the search path does not hold.
std::expected<std::optional<Loaded>, LoadError> open_one(const std::string& path, bool bare_name) {
  // There are three outcomes: a loaded library, an error that ends the search, or an empty
  // optional that tells open_installed to try its next place.
  std::lock_guard lock(g_mutex);
  if (g_loaded) {
    // Matches either name of the open library. If "libndi.so.6" was asked for and the loader
    // opened "/usr/lib/libndi.so.6", both strings get the same result later. The comparison is of
    // text only, and any other path is refused, because g holds the functions of just one library.
    if (g_asked == path || g_loaded->path == path) return g_loaded;
    return std::unexpected(LoadError{LoadError::Kind::CannotOpen, path,
                                     "another NDI runtime library is in use: " + g_loaded->path, {}});
  }
  // RTLD_NOW makes unresolved symbols fail here rather than at some later call; RTLD_LOCAL keeps
  // the library's symbols from serving libraries loaded afterwards.
  void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    auto text = loader_error();
    // The loader names the file itself when it is nowhere on the search path; any other text
    // (a dependency it could not find, a file of the wrong kind) is this library's failure.
    if (bare_name && text.starts_with(path + ": cannot open shared object file")) return std::optional<Loaded>{};
    return std::unexpected(LoadError{LoadError::Kind::CannotOpen, path, std::move(text), {}});
  }
  // Filled apart from g, so a library that lacks a function leaves g untouched and another one can
  // still be opened.
  Functions found{};
  if (const char* missing = resolve_all(library, found)) {
    ::dlclose(library);
    // `missing` points at a string literal in resolve_all, not into the library, so it is still
    // valid after the dlclose.
    return std::unexpected(LoadError{LoadError::Kind::LacksFunction, path, missing, {}});
  }
  // Has to come before the version call on the next line, which already goes through g.
  g = found;
  const char* version = g.NDIlib_version();
  // The handle is neither kept nor closed after this, so the library stays loaded and the pointers
  // in g stay valid until the process ends.
  g_loaded = Loaded{&kTable, opened_file(library, path), version && *version ? version : "unknown"};
  g_asked = path;
  return g_loaded;
}

}  // namespace

// Gives only the fixed sentence for the kind; the path, the detail and the places looked in stay
// in their fields for the caller to add.
std::string LoadError::message() const {
  switch (kind) {
    case Kind::NotFound: return "NDI runtime not found";
    case Kind::CannotOpen: return "NDI runtime cannot be opened";
    case Kind::LacksFunction: return "NDI runtime lacks a function";
  }
  // Reached only by a value outside the enumerators.
  return "NDI runtime cannot be opened";
}

std::vector<std::string> search_order(const Search& search) {
  std::vector<std::string> out;
  // With dir_v6 as "/opt/ndi" and dir_v5 unset, the list is "/opt/ndi/libndi.so.6", "libndi.so.6",
  // "libndi.so.5".
  if (search.dir_v6) out.push_back((*search.dir_v6 / "libndi.so.6").string());
  if (search.dir_v5) out.push_back((*search.dir_v5 / "libndi.so.5").string());
  out.push_back("libndi.so.6");
  out.push_back("libndi.so.5");
  return out;
}

std::expected<Loaded, LoadError> open_installed(const Search& search) {
  const auto places = search_order(search);
  for (const auto& place : places) {
    // The loader's own rule: a name without a slash goes through the library search path, one with
    // a slash is opened as that file.
    const bool bare = place.find('/') == std::string::npos;
    if (!bare) {
      std::error_code ec;
      // A file that is not there is passed over before the loader sees it, since open_one would
      // report it as an error and end the search. With the error code nothing is thrown, and a
      // place that cannot be examined counts as absent.
      if (!std::filesystem::exists(place, ec)) continue;
    }
    auto opened = open_one(place, bare);
    if (!opened) return std::unexpected(opened.error());
    // The outer value is the success of the call, the inner one says whether the place held a
    // library; when it is empty, the loop goes on.
    if (*opened) return **opened;
  }
  // Reached only when no place held a library; the list includes the folder entries that were
  // skipped.
  return std::unexpected(LoadError{LoadError::Kind::NotFound, {}, {}, places});
}

// A missing file is reported as CannotOpen with the loader's text, not as NotFound, because no
// other place is tried.
std::expected<Loaded, LoadError> open_file(const std::string& path) {
  auto opened = open_one(path, false);
  if (!opened) return std::unexpected(opened.error());
  // With `bare_name` false open_one never returns an empty optional, so the inner value is always
  // there.
  return **opened;
}

}  // namespace vestrel::ndi::sdk
