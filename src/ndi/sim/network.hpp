// The simulated NDI network that stands in for the NDI runtime in this build, and the API
// through which tests and start-up drive it: test-pattern sources, probes that watch what a
// name carries, failure injection, views of every runtime instance, a call log and checks
// of the runtime's rules (frames freed once, no call on a destroyed instance, no two live
// senders of one name).
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "ndi/runtime.hpp"

namespace vestrel::ndi::sim {

using Bytes = std::vector<std::uint8_t>;
// Frame memory travels by reference count: every receiver of a frame shares one buffer.
using Buffer = std::shared_ptr<const Bytes>;

struct Video {
  int width = 0;
  int height = 0;
  rt::FourCC fourcc = rt::fourcc::BGRX;
  int frame_rate_n = 30;
  int frame_rate_d = 1;
  float aspect_ratio = 0.0f;
  rt::FrameFormat frame_format = rt::FrameFormat::Progressive;
  std::int64_t timecode = 0;
  std::int64_t timestamp = 0;
  int line_stride = 0;
  Buffer data;
  std::optional<std::string> metadata;
};

struct Audio {
  int sample_rate = 48000;
  int channels = 2;
  int samples = 0;
  rt::FourCC fourcc = rt::fourcc::FLTp;
  int channel_stride = 0;
  std::int64_t timecode = 0;
  std::int64_t timestamp = 0;
  Buffer data;
  std::optional<std::string> metadata;

  // Sample `s` of channel `c` of a planar float frame (0 outside the frame).
  float sample(int c, int s) const;
};

struct Metadata {
  std::int64_t timecode = 0;
  std::string text;
};

using Frame = std::variant<Video, Audio, Metadata>;

// Bytes a video frame of this layout occupies; a stride of 0 or less means a packed line.
std::size_t video_size(rt::FourCC fourcc, int width, int height, int line_stride);
// Bytes a planar float audio frame of this layout occupies.
std::size_t audio_size(int channels, int samples, int channel_stride);
// Bytes per pixel of the first plane (4 for the RGB formats, 2 for UYVY and UYVA, 1 for the
// planar YUV formats, 0 when unknown).
int first_plane_bytes_per_pixel(rt::FourCC fourcc);
// A planar float frame from per-channel samples (all channels as long as the first).
Audio planar_audio(int sample_rate, const std::vector<std::vector<float>>& channels);
// A frame of one solid colour given as B, G, R (converted for UYVY and UYVA).
Video solid_video(int width, int height, rt::FourCC fourcc, std::uint8_t b, std::uint8_t g, std::uint8_t r);

// Bars: colour bars with a small box moving along the bottom strip. Moving: grey with a
// white bar moving across, and the first byte counting frames, so no two frames match.
// Black and Frozen: one picture whose buffer every frame shares.
enum class VideoPattern { Bars, Moving, Black, Frozen, None };
// Tone: a sine at `frequency` and `level`, the same on every channel, continuous across
// frames. Audio is always planar float (FLTp).
enum class AudioPattern { Tone, Silence, None };

struct VideoSpec {
  VideoPattern pattern = VideoPattern::Moving;
  rt::FourCC fourcc = rt::fourcc::BGRX;
  int width = 64;
  int height = 36;
  int frame_rate_n = 30;
  int frame_rate_d = 1;
};

struct AudioSpec {
  AudioPattern pattern = AudioPattern::Tone;
  int channels = 2;
  int sample_rate = 48000;
  int samples_per_frame = 0;  // 0: one video frame's worth, or 20 ms without video
  float frequency = 1000.0f;
  float level = 0.1f;  // peak of the tone, -20 dBFS
};

struct SourceSpec {
  std::string name;  // the full NDI name, used as given
  VideoSpec video;
  AudioSpec audio;
  std::vector<std::string> groups = {"public"};
  std::optional<std::string> url;  // absent: an address is made up, unless `no_url`
  bool no_url = false;             // reported without a URL address
  std::optional<std::string> only_via_ip;  // found only by finders given this extra IP

  SourceSpec() = default;
  SourceSpec(std::string n) : name(std::move(n)) {}
  SourceSpec(const char* n) : name(n) {}

  SourceSpec& with_url(std::string u) {
    url = std::move(u);
    return *this;
  }
  SourceSpec& without_url() {
    no_url = true;
    return *this;
  }
  SourceSpec& in_groups(std::vector<std::string> g) {
    groups = std::move(g);
    return *this;
  }
  SourceSpec& via_ip(std::string ip) {
    only_via_ip = std::move(ip);
    return *this;
  }
  SourceSpec& with_video(VideoPattern p, rt::FourCC f = rt::fourcc::BGRX, int w = 64, int h = 36) {
    video.pattern = p;
    video.fourcc = f;
    video.width = w;
    video.height = h;
    return *this;
  }
  SourceSpec& with_frame_rate(int n, int d) {
    video.frame_rate_n = n;
    video.frame_rate_d = d;
    return *this;
  }
  SourceSpec& with_audio(AudioPattern p, int channels = 2, int sample_rate = 48000) {
    audio.pattern = p;
    audio.channels = channels;
    audio.sample_rate = sample_rate;
    return *this;
  }
  SourceSpec& audio_frames_of(int samples) {
    audio.samples_per_frame = samples;
    return *this;
  }
};

struct SourceState;

// A test source on the network. Copies share the one source.
class Source {
 public:
  explicit Source(std::shared_ptr<SourceState> state) : state_(std::move(state)) {}
  const std::string& name() const;
  std::string url() const;

  // Deterministic frames of the source's patterns, sent at once.
  void push_video(int count = 1);
  void push_audio(int count = 1);
  // One video frame and the audio that goes with it.
  void push_frame(int count = 1);
  // Frames as given.
  void push(const Video& v);
  void push(const Audio& a);
  void push_metadata(std::string text);

  // Sends the patterns at the source's own rate until stopped, on one of the network's few
  // pacing threads ("sim-pace"), and only while something receives the source: a receiver or
  // probe on its name, or a routing output carrying it that is itself received. A receiver
  // that comes gets a first frame at once, and the frames' count and timecodes go on as if
  // the source had sent all along; the source stops at its first frame that reaches nobody.
  // Nothing is sent once stop_pacing returns.
  void start_pacing();
  void stop_pacing();

  // Leaves the network (finders stop listing it, it sends nothing) and comes back.
  void vanish();
  void reappear();
  bool online() const;

  std::uint32_t connections() const;
  std::uint64_t video_sent() const;
  std::uint64_t audio_sent() const;

 private:
  std::shared_ptr<SourceState> state_;
};

struct ProbeState;

// A receiver of the test's own on an exact NDI name: it counts as a connection and keeps
// what the name carries, in the order received.
class Probe {
 public:
  explicit Probe(std::shared_ptr<ProbeState> state);
  Probe(Probe&&) noexcept;
  Probe& operator=(Probe&&) noexcept;
  ~Probe();
  std::optional<Frame> next(std::chrono::milliseconds timeout);
  std::optional<Video> next_video(std::chrono::milliseconds timeout);  // skips other kinds
  std::optional<Audio> next_audio(std::chrono::milliseconds timeout);
  std::size_t pending() const;
  // Nothing arrives for this long.
  bool quiet_for(std::chrono::milliseconds span);

 private:
  std::shared_ptr<ProbeState> state_;
};

// How many switches a routing output remembers.
inline constexpr std::size_t kSwitchHistory = 1'000;

// One switch of a routing output: a source, or nothing for a clear.
struct Switch {
  std::optional<std::string> source;
  std::optional<std::string> url;
  bool operator==(const Switch&) const = default;
};

struct RoutingView {
  std::uint64_t id = 0;
  std::string requested_name;  // as the engine passed it
  std::string ndi_name;        // as it appears on the network: "MACHINE (name)"
  std::optional<std::string> groups;
  bool live = false;
  std::optional<Switch> current;  // absent: carries nothing
  std::vector<Switch> history;    // every successful change and clear (the last kSwitchHistory), in order
};

struct SenderView {
  std::uint64_t id = 0;
  std::string requested_name;
  std::string ndi_name;
  std::optional<std::string> groups;
  bool clock_video = false;
  bool clock_audio = false;
  bool live = false;
  std::uint64_t video_sent = 0;
  std::uint64_t audio_sent = 0;
  std::uint64_t metadata_sent = 0;
  std::optional<Switch> failover;
  std::optional<Video> last_video;
  std::optional<Audio> last_audio;
  std::optional<Metadata> last_metadata;
};

struct ReceiverView {
  std::uint64_t id = 0;
  std::string receiver_name;
  std::string source_name;
  std::optional<std::string> url;
  rt::ColorFormat color_format = rt::ColorFormat::BgrxBgra;
  rt::Bandwidth bandwidth = rt::Bandwidth::Highest;
  bool allow_video_fields = false;
  bool live = false;
  std::uint64_t captured = 0;
  std::uint64_t outstanding = 0;  // captured and not yet freed
};

struct FinderView {
  std::uint64_t id = 0;
  bool show_local_sources = false;
  std::optional<std::string> groups;
  std::optional<std::string> extra_ips;
  bool live = false;
};

struct CallRecord {
  std::string function;  // "NDIlib_routing_change"
  std::string thread;    // the calling thread's name
  std::uint64_t instance = 0;  // the instance's id, 0 for none
  std::string detail;          // the name or source a call was given, when it has one
};

// Calls whose failure can be injected.
enum class Fail {
  CpuUnsupported,  // NDIlib_is_supported_CPU answers false
  Initialize,      // NDIlib_initialize answers false
  FindCreate,      // NDIlib_find_create_v2 returns null
  RoutingCreate,   // NDIlib_routing_create returns null
  RoutingChange,   // NDIlib_routing_change answers false
  RoutingClear,    // NDIlib_routing_clear answers false
  SendCreate,      // NDIlib_send_create returns null
  RecvCreate,      // NDIlib_recv_create_v3 returns null
};

// Every call is safe from any thread.
class Network {
 public:
  // Everything back to a fresh network: sources stopped and gone, instances, probes,
  // failures, log and findings dropped, defaults restored. Only between tests, once every
  // engine that used the network is gone.
  void reset();

  // The host name upper-cased, as the runtime names this machine's senders.
  const std::string& machine() const;
  // "MACHINE (name)": how a routing output or sender of that name appears on the network.
  std::string published_name(std::string_view name) const;

  Source add_source(SourceSpec spec);
  std::optional<Source> source(std::string_view name) const;
  Probe probe(std::string ndi_name, rt::Bandwidth bandwidth = rt::Bandwidth::Highest);

  // The next `times` calls (all of them when negative) fail; with `only`, only calls about
  // that name: the name a routing output or sender was created with (the destination or
  // output name, not the published one), or the source a receiver is created for.
  void fail(Fail call, int times = -1, std::string only = {});
  void clear_failures();
  // Runs `hook` once, on the calling thread, at the next such call (about `only`, when given)
  // before the call answers (and before a failure asked for it is applied): a test holds the
  // engine inside that call while it does something else.
  void before_call(Fail call, std::function<void()> hook, std::string only = {});

  std::vector<RoutingView> routing_outputs() const;
  std::vector<SenderView> senders() const;
  std::vector<ReceiverView> receivers() const;
  std::vector<FinderView> finders() const;
  std::optional<RoutingView> routing_output(std::string_view requested_name) const;  // the last live one
  std::size_t live_finders() const;
  std::size_t live_receivers() const;
  std::size_t outstanding_frames() const;

  // The latest calls (the log keeps the last 50 000), oldest first.
  std::vector<CallRecord> calls() const;
  void clear_calls();
  void set_call_log(bool on);

  // Rule breaks seen so far: frames freed twice or of the wrong kind, calls on destroyed or
  // null instances, calls before initialisation, two live senders of one name.
  std::vector<std::string> violations() const;
  // The violations plus every captured frame not yet freed.
  std::vector<std::string> check() const;

  // Caps how long a finder's wait may last (tests use a short cap so that a finder pass
  // does not take a second); absent: as asked.
  void set_find_wait_cap(std::optional<std::chrono::milliseconds> cap);
  // Wakes every waiting finder as a change of the network's sources would.
  void poke_finders();
  // The groups a routing output or sender gets when created without groups.
  void set_default_send_groups(std::vector<std::string> groups);
};

Network& network();

// The runtime table over this network, for the engine.
const rt::Runtime& runtime();

// Polls until `done()` holds or the time-out passes; the result of the last poll. For tests
// that wait for a thread of the engine or of the network to catch up.
template <class F>
bool wait_until(F&& done, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Parses "Cam 1=bars,Cam 2=moving,Mic=tone" into source specs; the error names the item.
std::expected<std::vector<SourceSpec>, std::string> parse_source_list(std::string_view text);
// One failure asked for from the environment: every call of that kind about that name fails.
struct FailSpec {
  Fail call;
  std::string name;
  bool operator==(const FailSpec&) const = default;
};
// Parses "send_create=Broken,routing_change=Out 2"; the calls are send_create, recv_create,
// routing_create, routing_change and routing_clear; the error names the item.
std::expected<std::vector<FailSpec>, std::string> parse_fail_list(std::string_view text);

// Creates and paces the sources that VESTREL_SIM_SOURCES lists and makes the calls that
// VESTREL_SIM_FAIL lists fail; called once at start-up. An invalid list is logged and does
// nothing.
void seed_from_env();

}  // namespace vestrel::ndi::sim
