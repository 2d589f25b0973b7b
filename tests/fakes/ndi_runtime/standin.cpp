// A stand-in for the NDI runtime library, for the tests of its binding: a shared object that
// exports the runtime's functions with the runtime's own record layouts (declared here on
// their own, apart from the binding's, so that a slip in either shows), carried by a private
// copy of the simulated network. It converts UYVY to BGRX for receivers that ask for BGRX as
// the runtime does, checks that every captured frame comes back once as the very record it
// filled, and writes what it counted to the file STANDIN_COUNTS names.
//
// STANDIN_SOURCES: "NAME=PATTERN[:FOURCC[:WxH]],..." with the simulation's patterns, for
// example "Cam BGRX=bars:BGRX:320x180,Cam UYVY=moving:UYVY:160x90,Mic=tone".
// Built with STANDIN_WITHOUT_RECV_GET_QUEUE it lacks NDIlib_recv_get_queue.
//
// Hostile behaviour, for the tests of how the engine copes with what a real runtime may do:
// the file STANDIN_CONTROL names is read again whenever it changes, one rule a line:
//   fail find | fail routing NAME | fail send NAME | fail recv SOURCE   a create call gives NULL
//   error SOURCE | error *                  captures on that source return `error` at once
//   flood                                   a capture at time-out 0 always hands out audio
//   stride0                                 video frames come with a line stride of 0
//   hold                                    a capture returns only when its time-out ran out
//   malloc                                  each video frame is handed out in memory allocated
//                                           with malloc for that capture and written whole (as
//                                           a decoder does), freed when the frame is freed
// STANDIN_NULL_VERSION=1 makes NDIlib_version answer NULL. The counts file also holds
// "captures N", every capture call so far.
#include <sys/stat.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <fstream>
#include <map>
#include <thread>
#include <memory>
#include <set>
#include <sstream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ndi/sim/network.hpp"

#define STANDIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

namespace rt = vestrel::ndi::rt;
namespace sim = vestrel::ndi::sim;

// ---- the runtime's records, as its binary interface lays them out ----

struct Src {
  const char* name;
  const char* url;
};
struct FindCreate {
  bool show_local;
  const char* groups;
  const char* extra_ips;
};
struct RoutingCreate {
  const char* name;
  const char* groups;
};
struct SendCreate {
  const char* name;
  const char* groups;
  bool clock_video;
  bool clock_audio;
};
struct RecvCreate {
  Src source;
  std::int32_t color_format;
  std::int32_t bandwidth;
  bool allow_fields;
  const char* recv_name;
};
struct Video {
  int xres, yres;
  std::uint32_t fourcc;
  int rate_n, rate_d;
  float aspect;
  std::int32_t format_type;
  std::int64_t timecode;
  std::uint8_t* data;
  int stride;
  const char* metadata;
  std::int64_t timestamp;
};
struct Audio {
  int rate, channels, samples;
  std::int64_t timecode;
  std::uint32_t fourcc;
  std::uint8_t* data;
  int stride;
  const char* metadata;
  std::int64_t timestamp;
};
struct Meta {
  int length;
  std::int64_t timecode;
  char* data;
};
struct Perf {
  std::int64_t video, audio, metadata;
};
struct Queue {
  int video, audio, metadata;
};

static_assert(sizeof(Src) == 16 && offsetof(Src, url) == 8);
static_assert(sizeof(FindCreate) == 24 && offsetof(FindCreate, groups) == 8 && offsetof(FindCreate, extra_ips) == 16);
static_assert(sizeof(RoutingCreate) == 16 && offsetof(RoutingCreate, groups) == 8);
static_assert(sizeof(SendCreate) == 24 && offsetof(SendCreate, clock_video) == 16 && offsetof(SendCreate, clock_audio) == 17);
static_assert(sizeof(RecvCreate) == 40 && offsetof(RecvCreate, color_format) == 16 && offsetof(RecvCreate, bandwidth) == 20 &&
              offsetof(RecvCreate, allow_fields) == 24 && offsetof(RecvCreate, recv_name) == 32);
static_assert(sizeof(Video) == 72 && offsetof(Video, fourcc) == 8 && offsetof(Video, rate_n) == 12 &&
              offsetof(Video, rate_d) == 16 && offsetof(Video, aspect) == 20 && offsetof(Video, format_type) == 24 &&
              offsetof(Video, timecode) == 32 && offsetof(Video, data) == 40 && offsetof(Video, stride) == 48 &&
              offsetof(Video, metadata) == 56 && offsetof(Video, timestamp) == 64);
static_assert(sizeof(Audio) == 64 && offsetof(Audio, samples) == 8 && offsetof(Audio, timecode) == 16 &&
              offsetof(Audio, fourcc) == 24 && offsetof(Audio, data) == 32 && offsetof(Audio, stride) == 40 &&
              offsetof(Audio, metadata) == 48 && offsetof(Audio, timestamp) == 56);
static_assert(sizeof(Meta) == 24 && offsetof(Meta, timecode) == 8 && offsetof(Meta, data) == 16);
static_assert(sizeof(Perf) == 24 && offsetof(Perf, metadata) == 16);
static_assert(sizeof(Queue) == 12 && offsetof(Queue, metadata) == 8);

constexpr std::int32_t kBgrxBgra = 0;
constexpr std::int32_t kKindNone = 0, kKindVideo = 1, kKindAudio = 2, kKindMetadata = 3;

const rt::Runtime& S() { return sim::runtime(); }

// A receiver of the stand-in: the simulated one and the colour format it asked for.
struct Recv {
  rt::RecvInstance* sim;
  std::int32_t color_format;
  std::string source;
};

struct FreeBytes {
  void operator()(std::uint8_t* p) const { std::free(p); }
};

// A captured frame until it is freed: what the simulation handed out, a converted or decoded
// picture if any, and a copy of the record as filled.
struct Held {
  int kind;
  Recv* receiver;
  rt::VideoFrame video;
  rt::AudioFrame audio;
  rt::MetadataFrame metadata;
  std::vector<std::uint8_t> converted;
  std::unique_ptr<std::uint8_t, FreeBytes> decoded;  // the `malloc` rule's copy of the picture
  bool fabricated = false;  // a flood frame, not the simulation's
  std::array<unsigned char, sizeof(Video)> record;  // the bytes of the record as filled (the largest kind)
};

struct Counts {
  std::uint64_t captures = 0;
  std::uint64_t captured[4] = {};
  std::uint64_t freed[4] = {};
  std::uint64_t bad_frees = 0;
  std::int64_t live_receivers = 0;
  std::uint64_t sends[4] = {};
  std::map<std::string, std::string> routes;  // routing output -> source, "" when cleared
};

std::mutex g_mutex;
Counts g_counts;
std::unordered_map<const void*, Held> g_held;  // by the record's address
// A captured frame as the simulation knows it: its reference and its own pixels.
struct SimFrame {
  std::uint64_t ref = 0;
  const std::uint8_t* data = nullptr;
};
std::unordered_multimap<const void*, SimFrame> g_by_data;  // captured data -> simulation frame
std::map<const void*, std::string> g_router_names;

// ---- the hostile rules of the control file ----

struct Control {
  bool fail_find = false;
  std::set<std::string> fail_routing, fail_send, fail_recv, error_sources;
  bool error_all = false;
  bool flood = false;
  bool stride0 = false;
  bool hold = false;
  bool malloc_frames = false;
};

std::mutex g_control_mutex;
Control g_control;                // under g_control_mutex
std::int64_t g_control_stamp = -1;  // the file's change time and size as last read

Control parse_control(std::istream& in) {
  Control c;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string verb;
    words >> verb;
    std::string rest;
    std::getline(words >> std::ws, rest);
    if (verb == "fail") {
      std::istringstream what(rest);
      std::string kind, name;
      what >> kind;
      std::getline(what >> std::ws, name);
      if (kind == "find") c.fail_find = true;
      else if (kind == "routing") c.fail_routing.insert(name);
      else if (kind == "send") c.fail_send.insert(name);
      else if (kind == "recv") c.fail_recv.insert(name);
    } else if (verb == "error") {
      if (rest == "*") c.error_all = true;
      else c.error_sources.insert(rest);
    } else if (verb == "flood") {
      c.flood = true;
    } else if (verb == "stride0") {
      c.stride0 = true;
    } else if (verb == "hold") {
      c.hold = true;
    } else if (verb == "malloc") {
      c.malloc_frames = true;
    }
  }
  return c;
}

// The rules as the file now says; read again only when its change time or size moved.
Control control() {
  const char* path = std::getenv("STANDIN_CONTROL");
  if (!path || !*path) return {};
  struct stat st {};
  const std::int64_t stamp = ::stat(path, &st) == 0
                                 ? static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec +
                                       static_cast<std::int64_t>(st.st_size) * 7919
                                 : 0;
  std::lock_guard lock(g_control_mutex);
  if (stamp != g_control_stamp) {
    g_control_stamp = stamp;
    std::ifstream in(path);
    g_control = in ? parse_control(in) : Control{};
  }
  return g_control;
}

bool named(const std::set<std::string>& names, const char* name) { return name && names.contains(name); }

// Silence handed out by a flooding capture; it never came from the simulation.
const std::vector<float>& flood_samples() {
  static const std::vector<float> samples(2 * 480, 0.0f);
  return samples;
}

// With the simulation's own findings unless it may be gone already (at unload).
std::mutex g_write_mutex;  // one writer at a time, so that the file never goes back to older counts

void write_counts(bool with_violations = true) {
  const char* path = std::getenv("STANDIN_COUNTS");
  if (!path || !*path) return;
  std::lock_guard writing(g_write_mutex);
  std::string text;
  {
    std::lock_guard lock(g_mutex);
    const char* kinds[4] = {"", "video", "audio", "metadata"};
    for (int k = 1; k < 4; ++k) {
      text += std::string("captured_") + kinds[k] + " " + std::to_string(g_counts.captured[k]) + "\n";
      text += std::string("freed_") + kinds[k] + " " + std::to_string(g_counts.freed[k]) + "\n";
      text += std::string("sent_") + kinds[k] + " " + std::to_string(g_counts.sends[k]) + "\n";
    }
    text += "bad_frees " + std::to_string(g_counts.bad_frees) + "\n";
    text += "captures " + std::to_string(g_counts.captures) + "\n";
    text += "outstanding " + std::to_string(g_held.size()) + "\n";
    text += "live_receivers " + std::to_string(g_counts.live_receivers) + "\n";
    for (const auto& [out, source] : g_counts.routes) text += "route " + out + "=" + source + "\n";
  }
  if (with_violations)
    for (const auto& v : sim::network().violations()) text += "violation " + v + "\n";
  const std::string tmp = std::string(path) + ".tmp";
  if (FILE* f = std::fopen(tmp.c_str(), "wb")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    std::rename(tmp.c_str(), path);
  }
}

// Written again when the library goes, for a process that exits normally.
struct FinalCounts {
  ~FinalCounts() { write_counts(false); }
} g_final;

std::uint8_t clamp_byte(int v) { return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// UYVY (BT.601, video range) to BGRX, as the runtime delivers to a BGRX_BGRA receiver.
std::vector<std::uint8_t> uyvy_to_bgrx(const rt::VideoFrame& f) {
  const int w = f.width, h = f.height;
  const int in_stride = f.line_stride > 0 ? f.line_stride : w * 2;
  std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* in = f.data + static_cast<std::size_t>(y) * in_stride;
    std::uint8_t* px = out.data() + static_cast<std::size_t>(y) * w * 4;
    for (int x = 0; x + 1 < w; x += 2, in += 4) {
      const int u = in[0] - 128, v = in[2] - 128;
      for (int k = 0; k < 2; ++k) {
        const int c = 298 * (in[1 + 2 * k] - 16);
        *px++ = clamp_byte((c + 516 * u + 128) >> 8);
        *px++ = clamp_byte((c - 100 * u - 208 * v + 128) >> 8);
        *px++ = clamp_byte((c + 409 * v + 128) >> 8);
        *px++ = 255;
      }
    }
  }
  return out;
}

rt::VideoFrame to_ours(const Video& v) {
  rt::VideoFrame f;
  f.width = v.xres;
  f.height = v.yres;
  f.fourcc = v.fourcc;
  f.frame_rate_n = v.rate_n;
  f.frame_rate_d = v.rate_d;
  f.aspect_ratio = v.aspect;
  f.frame_format = static_cast<rt::FrameFormat>(v.format_type);
  f.timecode = v.timecode;
  f.data = v.data;
  f.line_stride = v.stride;
  f.metadata = v.metadata;
  f.timestamp = v.timestamp;
  return f;
}

rt::AudioFrame to_ours(const Audio& a) {
  rt::AudioFrame f;
  f.sample_rate = a.rate;
  f.channels = a.channels;
  f.samples = a.samples;
  f.timecode = a.timecode;
  f.fourcc = a.fourcc;
  f.data = a.data;
  f.channel_stride = a.stride;
  f.metadata = a.metadata;
  f.timestamp = a.timestamp;
  return f;
}

// A frame that the stand-in captured and that is sent on: the simulation's frame it came from
// (its pixels too, where the `malloc` rule handed out a copy), so that forwarding it copies
// nothing there either.
SimFrame sim_frame_of(const std::uint8_t* data) {
  if (!data) return {};
  std::lock_guard lock(g_mutex);
  auto it = g_by_data.find(data);
  return it == g_by_data.end() ? SimFrame{0, data} : it->second;
}

// The pixels a video frame's record points at: what a frame sent on is known by.
const void* handed_out(const Held& held) {
  return held.decoded ? static_cast<const void*>(held.decoded.get()) : static_cast<const void*>(held.video.data);
}

template <class Record>
void keep(const Record* record, Held held) {
  static_assert(sizeof(Record) <= sizeof(Held::record));
  std::memcpy(held.record.data(), record, sizeof(Record));
  std::lock_guard lock(g_mutex);
  ++g_counts.captured[held.kind];
  if (held.kind == kKindVideo && held.converted.empty())
    g_by_data.emplace(handed_out(held), SimFrame{held.video.runtime_ref, held.video.data});
  if (held.kind == kKindAudio && !held.fabricated)
    g_by_data.emplace(held.audio.data, SimFrame{held.audio.runtime_ref, held.audio.data});
  g_held.emplace(record, std::move(held));
}

// The frame of that record, taken back; nothing when the record is not one handed out
// unchanged for that kind, which counts as a bad free.
template <class Record>
std::optional<Held> take(const Record* record, int kind) {
  std::lock_guard lock(g_mutex);
  auto it = record ? g_held.find(record) : g_held.end();
  if (it == g_held.end() || it->second.kind != kind ||
      std::memcmp(it->second.record.data(), record, sizeof(Record)) != 0) {
    ++g_counts.bad_frees;
    return std::nullopt;
  }
  Held held = std::move(it->second);
  g_held.erase(it);
  const void* data = kind == kKindVideo ? handed_out(held)
                     : kind == kKindAudio ? static_cast<const void*>(held.audio.data) : nullptr;
  const std::uint64_t ref = kind == kKindVideo ? held.video.runtime_ref : held.audio.runtime_ref;
  for (auto [at, end] = g_by_data.equal_range(data); at != end; ++at)
    if (at->second.ref == ref) {
      g_by_data.erase(at);
      break;
    }
  ++g_counts.freed[kind];
  return held;
}

// "NAME=PATTERN[:FOURCC[:WxH]]" items as simulated sources, paced at their own rate.
void start_sources() {
  const char* value = std::getenv("STANDIN_SOURCES");
  if (!value) return;
  std::string_view rest = value;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string item(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    std::vector<std::string> parts;
    for (std::size_t at = 0;;) {
      auto colon = item.find(':', at);
      parts.push_back(item.substr(at, colon == std::string::npos ? std::string::npos : colon - at));
      if (colon == std::string::npos) break;
      at = colon + 1;
    }
    auto specs = sim::parse_source_list(parts[0]);
    if (!specs || specs->empty()) continue;
    auto spec = (*specs)[0];
    if (parts.size() > 1 && parts[1].size() == 4)
      spec.video.fourcc = rt::make_fourcc(parts[1][0], parts[1][1], parts[1][2], parts[1][3]);
    if (parts.size() > 2) std::sscanf(parts[2].c_str(), "%dx%d", &spec.video.width, &spec.video.height);
    sim::network().add_source(std::move(spec)).start_pacing();
  }
}

}  // namespace

STANDIN_EXPORT bool NDIlib_is_supported_CPU() { return S().NDIlib_is_supported_CPU(); }

STANDIN_EXPORT bool NDIlib_initialize() {
  static std::once_flag once;
  std::call_once(once, [] {
    sim::network().set_call_log(false);
    start_sources();
  });
  return S().NDIlib_initialize();
}

STANDIN_EXPORT const char* NDIlib_version() {
  const char* null_version = std::getenv("STANDIN_NULL_VERSION");
  if (null_version && std::string_view(null_version) == "1") return nullptr;
  return "NDI stand-in for tests 6.0.0";
}

STANDIN_EXPORT void* NDIlib_find_create_v2(const FindCreate* c) {
  if (control().fail_find) return nullptr;
  if (!c) return S().NDIlib_find_create_v2(nullptr);
  rt::FindSettings s{c->show_local, c->groups, c->extra_ips};
  return S().NDIlib_find_create_v2(&s);
}
STANDIN_EXPORT bool NDIlib_find_wait_for_sources(void* f, std::uint32_t timeout) {
  return S().NDIlib_find_wait_for_sources(static_cast<rt::FindInstance*>(f), timeout);
}
STANDIN_EXPORT const Src* NDIlib_find_get_current_sources(void* f, std::uint32_t* count) {
  // The simulation's source records have this layout too; the list lives as long as it says.
  static_assert(sizeof(rt::SourceRef) == sizeof(Src));
  return reinterpret_cast<const Src*>(S().NDIlib_find_get_current_sources(static_cast<rt::FindInstance*>(f), count));
}
STANDIN_EXPORT void NDIlib_find_destroy(void* f) { S().NDIlib_find_destroy(static_cast<rt::FindInstance*>(f)); }

STANDIN_EXPORT void* NDIlib_routing_create(const RoutingCreate* c) {
  if (c && named(control().fail_routing, c->name)) return nullptr;
  rt::RoutingSettings s;
  if (c) s = {c->name, c->groups};
  auto* r = S().NDIlib_routing_create(c ? &s : nullptr);
  if (r && c && c->name) {
    std::lock_guard lock(g_mutex);
    g_router_names[r] = c->name;
  }
  return r;
}
STANDIN_EXPORT bool NDIlib_routing_change(void* r, const Src* source) {
  rt::SourceRef to;
  if (source) to = {source->name, source->url};
  const bool ok = S().NDIlib_routing_change(static_cast<rt::RoutingInstance*>(r), source ? &to : nullptr);
  if (ok) {
    {
      std::lock_guard lock(g_mutex);
      g_counts.routes[g_router_names[r]] = source && source->name ? source->name : "";
    }
    write_counts();
  }
  return ok;
}
STANDIN_EXPORT bool NDIlib_routing_clear(void* r) {
  const bool ok = S().NDIlib_routing_clear(static_cast<rt::RoutingInstance*>(r));
  if (ok) {
    {
      std::lock_guard lock(g_mutex);
      g_counts.routes[g_router_names[r]] = "";
    }
    write_counts();
  }
  return ok;
}
STANDIN_EXPORT int NDIlib_routing_get_no_connections(void* r, std::uint32_t timeout) {
  return S().NDIlib_routing_get_no_connections(static_cast<rt::RoutingInstance*>(r), timeout);
}
STANDIN_EXPORT void NDIlib_routing_destroy(void* r) {
  S().NDIlib_routing_destroy(static_cast<rt::RoutingInstance*>(r));
  std::lock_guard lock(g_mutex);
  g_router_names.erase(r);
}

STANDIN_EXPORT void* NDIlib_send_create(const SendCreate* c) {
  if (c && named(control().fail_send, c->name)) return nullptr;
  rt::SendSettings s;
  if (c) s = {c->name, c->groups, c->clock_video, c->clock_audio};
  return S().NDIlib_send_create(c ? &s : nullptr);
}
STANDIN_EXPORT void NDIlib_send_send_video_v2(void* x, const Video* v) {
  if (!v) return S().NDIlib_send_send_video_v2(static_cast<rt::SendInstance*>(x), nullptr);
  auto f = to_ours(*v);
  const auto from = sim_frame_of(v->data);
  f.runtime_ref = from.ref;
  f.data = from.data;
  S().NDIlib_send_send_video_v2(static_cast<rt::SendInstance*>(x), &f);
  std::lock_guard lock(g_mutex);
  ++g_counts.sends[kKindVideo];
}
STANDIN_EXPORT void NDIlib_send_send_audio_v3(void* x, const Audio* a) {
  if (!a) return S().NDIlib_send_send_audio_v3(static_cast<rt::SendInstance*>(x), nullptr);
  auto f = to_ours(*a);
  f.runtime_ref = sim_frame_of(a->data).ref;
  S().NDIlib_send_send_audio_v3(static_cast<rt::SendInstance*>(x), &f);
  std::lock_guard lock(g_mutex);
  ++g_counts.sends[kKindAudio];
}
STANDIN_EXPORT void NDIlib_send_send_metadata(void* x, const Meta* m) {
  if (!m) return S().NDIlib_send_send_metadata(static_cast<rt::SendInstance*>(x), nullptr);
  rt::MetadataFrame f;
  f.length = m->length;
  f.timecode = m->timecode;
  f.data = m->data;
  S().NDIlib_send_send_metadata(static_cast<rt::SendInstance*>(x), &f);
  std::lock_guard lock(g_mutex);
  ++g_counts.sends[kKindMetadata];
}
STANDIN_EXPORT int NDIlib_send_get_no_connections(void* x, std::uint32_t timeout) {
  return S().NDIlib_send_get_no_connections(static_cast<rt::SendInstance*>(x), timeout);
}
STANDIN_EXPORT void NDIlib_send_set_failover(void* x, const Src* source) {
  rt::SourceRef to;
  if (source) to = {source->name, source->url};
  S().NDIlib_send_set_failover(static_cast<rt::SendInstance*>(x), source ? &to : nullptr);
}
STANDIN_EXPORT void NDIlib_send_destroy(void* x) {
  S().NDIlib_send_destroy(static_cast<rt::SendInstance*>(x));
  write_counts();
}

STANDIN_EXPORT void* NDIlib_recv_create_v3(const RecvCreate* c) {
  if (c && named(control().fail_recv, c->source.name)) return nullptr;
  rt::RecvSettings s;
  if (c) {
    s.source = {c->source.name, c->source.url};
    s.color_format = static_cast<rt::ColorFormat>(c->color_format);
    s.bandwidth = static_cast<rt::Bandwidth>(c->bandwidth);
    s.allow_video_fields = c->allow_fields;
    s.receiver_name = c->recv_name;
  }
  auto* r = S().NDIlib_recv_create_v3(c ? &s : nullptr);
  if (!r) return nullptr;
  {
    std::lock_guard lock(g_mutex);
    ++g_counts.live_receivers;
  }
  return new Recv{r, c ? c->color_format : 1, c && c->source.name ? c->source.name : ""};
}

STANDIN_EXPORT std::int32_t NDIlib_recv_capture_v3(void* handle, Video* video, Audio* audio, Meta* metadata,
                                                   std::uint32_t timeout) {
  auto* r = static_cast<Recv*>(handle);
  bool report;
  {
    std::lock_guard lock(g_mutex);
    report = ++g_counts.captures % 256 == 0;
  }
  if (report) write_counts();
  const Control rules = control();
  if (rules.error_all || rules.error_sources.contains(r->source)) return 4;
  Held held{};
  held.receiver = r;
  if (rules.flood && timeout == 0 && audio) {
    held.kind = kKindAudio;
    held.fabricated = true;
    const auto& samples = flood_samples();
    *audio = Audio{48000, 2, 480, rt::kSynthesizeTimecode, rt::fourcc::FLTp,
                   reinterpret_cast<std::uint8_t*>(const_cast<float*>(samples.data())), 480 * 4, nullptr, 0};
    keep(audio, std::move(held));
    return kKindAudio;
  }
  if (rules.hold && timeout > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(timeout));
    timeout = 0;
  }
  const auto kind = S().NDIlib_recv_capture_v3(r->sim, video ? &held.video : nullptr, audio ? &held.audio : nullptr,
                                               metadata ? &held.metadata : nullptr, timeout);
  switch (kind) {
    case rt::FrameKind::Video: {
      held.kind = kKindVideo;
      const auto& f = held.video;
      *video = Video{f.width, f.height, f.fourcc, f.frame_rate_n, f.frame_rate_d, f.aspect_ratio,
                     static_cast<std::int32_t>(f.frame_format), f.timecode, const_cast<std::uint8_t*>(f.data),
                     f.line_stride, f.metadata, f.timestamp};
      if (r->color_format == kBgrxBgra && f.fourcc == rt::fourcc::UYVY && f.data) {
        held.converted = uyvy_to_bgrx(f);
        video->fourcc = rt::fourcc::BGRX;
        video->data = held.converted.data();
        video->stride = f.width * 4;
      }
      if (rules.malloc_frames && held.converted.empty() && f.data) {
        const std::size_t size = sim::video_size(f.fourcc, f.width, f.height, f.line_stride);
        held.decoded.reset(static_cast<std::uint8_t*>(std::malloc(size)));
        if (!held.decoded) {
          S().NDIlib_recv_free_video_v2(r->sim, &held.video);
          return kKindNone;
        }
        std::memcpy(held.decoded.get(), f.data, size);
        video->data = held.decoded.get();
      }
      if (rules.stride0) video->stride = 0;
      keep(video, std::move(held));
      return kKindVideo;
    }
    case rt::FrameKind::Audio: {
      held.kind = kKindAudio;
      const auto& f = held.audio;
      *audio = Audio{f.sample_rate, f.channels, f.samples, f.timecode, f.fourcc, const_cast<std::uint8_t*>(f.data),
                     f.channel_stride, f.metadata, f.timestamp};
      keep(audio, std::move(held));
      return kKindAudio;
    }
    case rt::FrameKind::Metadata: {
      held.kind = kKindMetadata;
      const auto& f = held.metadata;
      *metadata = Meta{f.length, f.timecode, const_cast<char*>(f.data)};
      keep(metadata, std::move(held));
      return kKindMetadata;
    }
    default:
      return kind == rt::FrameKind::Error ? 4 : kKindNone;
  }
}

STANDIN_EXPORT void NDIlib_recv_free_video_v2(void* handle, const Video* v) {
  auto* r = static_cast<Recv*>(handle);
  if (auto held = take(v, kKindVideo)) S().NDIlib_recv_free_video_v2(r->sim, &held->video);
}
STANDIN_EXPORT void NDIlib_recv_free_audio_v3(void* handle, const Audio* a) {
  auto* r = static_cast<Recv*>(handle);
  if (auto held = take(a, kKindAudio); held && !held->fabricated) S().NDIlib_recv_free_audio_v3(r->sim, &held->audio);
}
STANDIN_EXPORT void NDIlib_recv_free_metadata(void* handle, const Meta* m) {
  auto* r = static_cast<Recv*>(handle);
  if (auto held = take(m, kKindMetadata)) S().NDIlib_recv_free_metadata(r->sim, &held->metadata);
}
STANDIN_EXPORT void NDIlib_recv_get_performance(void* handle, Perf* total, Perf* dropped) {
  rt::FrameTotals t, d;
  S().NDIlib_recv_get_performance(static_cast<Recv*>(handle)->sim, &t, &d);
  if (total) *total = {t.video, t.audio, t.metadata};
  if (dropped) *dropped = {d.video, d.audio, d.metadata};
}
#ifndef STANDIN_WITHOUT_RECV_GET_QUEUE
STANDIN_EXPORT void NDIlib_recv_get_queue(void* handle, Queue* queued) {
  rt::QueueDepths q;
  S().NDIlib_recv_get_queue(static_cast<Recv*>(handle)->sim, &q);
  if (queued) *queued = {q.video, q.audio, q.metadata};
}
#endif
STANDIN_EXPORT int NDIlib_recv_get_no_connections(void* handle) {
  return S().NDIlib_recv_get_no_connections(static_cast<Recv*>(handle)->sim);
}
STANDIN_EXPORT void NDIlib_recv_destroy(void* handle) {
  std::unique_ptr<Recv> r(static_cast<Recv*>(handle));
  S().NDIlib_recv_destroy(r->sim);
  {
    std::lock_guard lock(g_mutex);
    --g_counts.live_receivers;
  }
  write_counts();
}
