// The inside of the simulated NDI network, shared by its runtime functions, its test API and
// its test patterns: what appears on the network, who receives what, and the runtime's
// instances with the bookkeeping behind the network's checks.
#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "ndi/sim/network.hpp"

namespace vestrel::ndi::sim {

// How many routing outputs deep a frame is followed (outputs may carry each other).
inline constexpr int kMaxRoutingDepth = 8;

// Something that appears as a source on the network: a test source, a routing output or a
// sender. `online` is guarded by the topology lock.
struct Publisher {
  std::uint64_t id = 0;
  std::string ndi_name;
  std::optional<std::string> url;
  std::vector<std::string> groups;  // lower-case
  std::optional<std::string> only_via_ip;
  bool local = false;  // this machine's own senders
  bool online = true;
};

// The receiving end of a connection by name: an engine receiver or a test probe.
class Sink {
 public:
  Sink(std::uint64_t id, std::string source_name, rt::Bandwidth bandwidth)
      : id(id), source_name(std::move(source_name)), bandwidth(bandwidth) {}

  void deliver(const Frame& frame);
  // The oldest frame of a wanted kind, waiting until the deadline; unwanted ones are dropped.
  std::optional<Frame> pop(bool video, bool audio, bool metadata, std::chrono::steady_clock::time_point deadline);
  // Drops every queued frame, as a connection that ends does.
  void clear();
  // Waits until a frame is queued or the deadline passes; true when one is queued.
  bool wait_any(std::chrono::steady_clock::time_point deadline);
  std::size_t pending() const;
  rt::FrameTotals totals() const;
  rt::FrameTotals dropped() const;
  rt::QueueDepths depths() const;

  const std::uint64_t id;
  const std::string source_name;
  const rt::Bandwidth bandwidth;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Frame> queue_;
  rt::FrameTotals total_;
  rt::FrameTotals dropped_;
  rt::QueueDepths depth_;
};

struct SourceState : std::enable_shared_from_this<SourceState> {
  SourceSpec spec;
  std::shared_ptr<Publisher> pub;

  std::mutex gen_mutex;  // the pattern generators below
  std::uint64_t video_index = 0;
  std::uint64_t audio_position = 0;  // samples sent per channel
  Buffer still;                      // bars or the frozen picture, made once
  // Moving pictures are painted into these again once no receiver holds them: a fresh buffer
  // for each frame would have the allocator map and clear a whole picture 30 times a second.
  // A picture's last holder puts its buffer back (under the mutex, so that the painter sees
  // everything the holders did with it); the list outlives the source while pictures are out.
  // While the source is paced and nobody receives it, nothing is kept (`keep` false).
  struct Recycled {
    std::mutex mutex;
    bool keep = true;
    std::vector<std::unique_ptr<Bytes>> free;
  };
  std::shared_ptr<Recycled> recycled = std::make_shared<Recycled>();
  std::atomic<std::uint64_t> video_sent{0};
  std::atomic<std::uint64_t> audio_sent{0};

  // Pacing. A paced source is on its lane's schedule only while something receives it (an
  // engine receiver or a probe on its name, or on a routing output carrying it that is itself
  // received): it goes on when a receiver comes and off at the first tick that reaches nobody.
  // Each check runs under `pace_mutex` against the topology of the moment, so the last one
  // always has the last word.
  std::mutex pace_mutex;
  bool paced = false;
  bool active = false;
  // Fixed at the first start_pacing, so that one lane alone ever ticks the source.
  std::optional<std::size_t> lane;
  std::chrono::steady_clock::time_point idle_since;
  // Which schedule entry is the live one; written under `pace_mutex` and the lane's mutex,
  // read under the lane's mutex.
  std::uint64_t epoch = 0;

  Video next_video();
  Audio next_audio();
  // `still` copied into a buffer no receiver holds. Called under `gen_mutex`.
  std::shared_ptr<Bytes> copy_of_still();
  int audio_samples_per_frame() const;

  // What a tick sends: pictures, sound.
  bool sends_video() const;
  bool sends_audio() const;
  // The time between two ticks of the pacer (its pictures' rate, else its sound's); zero when
  // nothing is sent.
  std::chrono::nanoseconds pace_period() const;
  // One tick: the next video frame and the audio that goes with it, when online; a tick that
  // reaches nobody (or finds the source offline) checks the source's reception.
  void tick();
  // Puts the source on or off its lane's schedule as its reception now stands.
  void recheck();
  // Called by a lane after a tick that was cancelled meanwhile: the pictures go unless the
  // source went back on the schedule.
  void release_if_idle();
  // Under `pace_mutex`.
  void resume();
  void pause();
  void release_pictures();
};

// The few threads ("sim-pace") that tick every received paced source at its own rate, each
// keeping its sources in order of their next frame's time.
class Pacer {
 public:
  Pacer() = default;
  Pacer(const Pacer&) = delete;
  Pacer& operator=(const Pacer&) = delete;
  ~Pacer();

  // The lane for a newly paced source; the lanes start at the first call.
  std::size_t assign();
  // Under the source's `pace_mutex`: puts the source on its lane's schedule at `at`, or
  // cancels what it has there (a tick under way finishes; wait_idle waits for it).
  void schedule(SourceState& src, std::chrono::steady_clock::time_point at);
  void cancel(SourceState& src);
  void wait_idle(const SourceState& src);
  // Drops every entry (all of them cancelled), so that the sources they hold go.
  void clear();

 private:
  struct Entry {
    std::chrono::steady_clock::time_point at;
    std::shared_ptr<SourceState> src;
    std::uint64_t epoch;
  };
  struct Lane {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::condition_variable idle;
    std::vector<Entry> due;  // a heap, the earliest first
    const SourceState* busy = nullptr;
    std::jthread thread;  // last, so that it stops before the rest goes
  };
  static void run(Lane& lane, std::stop_token stop);
  Lane& lane_of(const SourceState& src);

  std::mutex start_mutex;
  std::vector<std::unique_ptr<Lane>> lanes_;
  std::size_t next_lane_ = 0;
};

struct ProbeState {
  std::shared_ptr<Sink> sink;
};

struct Outstanding {
  rt::FrameKind kind = rt::FrameKind::None;
  std::uint64_t receiver = 0;
  Frame frame;
};

struct Failure {
  Fail call;
  int remaining;  // negative: for ever
  std::string only;
};

// The whole network; one per process.
struct State {
  // Topology: what is published, who is connected to which name, which routing outputs
  // exist. Frames are fanned out under its read lock. Lock order: `topo`, then a routing
  // instance's mutex. Switching a routing output takes only that output's mutex, so that
  // switches of different outputs never wait for each other, as in the runtime.
  mutable std::shared_mutex topo;
  std::vector<std::shared_ptr<Publisher>> publishers;  // in creation order
  std::unordered_map<std::string, std::vector<std::shared_ptr<Sink>>> sinks;  // by source name
  std::vector<rt::RoutingInstance*> live_routers;
  std::unordered_map<std::string, int> live_sender_names;

  // Instances are kept until reset so that a stale handle still points at something whose
  // `live` flag tells the misuse.
  mutable std::mutex objects;
  std::vector<std::unique_ptr<rt::FindInstance>> finders;
  std::vector<std::unique_ptr<rt::RoutingInstance>> routers;
  std::vector<std::unique_ptr<rt::SendInstance>> senders;
  std::vector<std::unique_ptr<rt::RecvInstance>> receivers;
  std::vector<std::shared_ptr<SourceState>> sources;
  std::unordered_map<std::string, std::vector<std::shared_ptr<SourceState>>> sources_by_name;

  mutable std::mutex frames;
  std::unordered_map<std::uint64_t, Outstanding> outstanding;
  std::uint64_t next_ref = 1;

  // Raised by every change of the listed sources; finders wait on it.
  std::mutex gen_mutex;
  std::condition_variable gen_cv;
  std::uint64_t generation = 1;

  mutable std::mutex findings_mutex;
  std::vector<std::string> findings;

  mutable std::mutex log_mutex;
  std::deque<CallRecord> log;  // the latest calls only, so that a long run stays small
  std::atomic<bool> log_on{true};

  std::mutex fail_mutex;
  std::vector<Failure> failures;
  struct Hook {
    Fail call;
    std::string only;
    std::function<void()> run;
  };
  std::vector<Hook> hooks;
  std::atomic<bool> any_failures{false};  // or hooks

  std::atomic<bool> initialized{false};
  std::atomic<std::int64_t> find_wait_cap_ms{-1};
  std::atomic<std::uint64_t> next_id{1};
  std::atomic<int> next_port{5961};
  std::mutex defaults_mutex;
  std::vector<std::string> default_send_groups{"public"};
  // Sources paced now; while none is, a change of who receives what costs nothing more.
  std::atomic<std::size_t> paced_sources{0};
  // Live routing outputs that carry a name of this machine's outputs ("MACHINE (...)"): while
  // none does, an output is received exactly when something is connected to its name.
  std::atomic<int> carrying_local{0};

  // Helpers, each taking the locks it needs.
  void bump_generation();
  void finding(std::string text);
  void record(const char* function, std::uint64_t instance, std::string_view detail = {});
  bool should_fail(Fail call, std::string_view name);
  std::string make_url();
  std::vector<std::string> send_groups();

  // Fans a frame out to every sink that the name reaches, through routing outputs too; how
  // many got it.
  std::size_t emit(const std::string& name, const Frame& frame);
  // Sinks reached by frames published under the name (topology lock held).
  void collect(const std::string& name, std::vector<std::shared_ptr<Sink>>& out, int depth) const;
  // Whether any sink is (topology lock held), and the same taking the lock.
  bool reached(const std::string& name, int depth) const;
  // Hands `each` the sinks on the name and on every routing output carrying it, outputs
  // carrying outputs too, until it answers true (topology lock held); whether it did.
  template <class F>
  bool walk(const std::string& name, int depth, F&& each) const;
  bool received(const std::string& name) const;
  // After something came to receive what is published under the name (a connection to it, or
  // a received routing output switched to it): the paced sources whose frames now reach it,
  // directly or through routing outputs, go on their lanes' schedules. Called with no lock
  // held. Nothing is needed when a receiver goes: a paced source whose frames reach nobody
  // takes itself off the schedule at its next tick.
  void reception_changed(const std::string& name);
  // After a routing output switched to the name: as reception_changed when the output is
  // received. Called with no lock held.
  void switched_to(const rt::RoutingInstance& r, std::string_view name);
  // Counts whether a routing output carries one of this machine's outputs (its mutex held).
  void note_carried(rt::RoutingInstance& r, const std::optional<std::string>& name);

  void publish(const std::shared_ptr<Publisher>& pub);
  void unpublish(const std::shared_ptr<Publisher>& pub);
  std::shared_ptr<Sink> connect(const std::string& source_name, rt::Bandwidth bandwidth);
  void disconnect(const std::shared_ptr<Sink>& sink);

  // Last, so that its threads stop before anything they use goes.
  Pacer pacer;
};

State& state();

// The non-zero digest of a name that routing outputs keep of what they carry.
std::uint64_t carried_digest(const std::string& name);

// Lower-cased, trimmed names of a comma-separated group list.
std::vector<std::string> split_list(const char* text);
std::string lower_ascii(std::string_view text);

}  // namespace vestrel::ndi::sim

namespace vestrel::ndi::rt {

struct FindInstance {
  std::uint64_t id = 0;
  std::atomic<bool> live{true};
  bool show_local_sources = true;
  std::optional<std::string> groups;
  std::optional<std::string> extra_ips;
  std::vector<std::string> group_list;
  std::vector<std::string> ip_list;

  std::mutex mutex;  // the rest: used by the finder's own calls
  std::uint64_t seen_generation = 0;
  std::vector<std::string> names;
  std::vector<std::string> urls;
  std::vector<SourceRef> refs;
};

struct RoutingInstance {
  std::uint64_t id = 0;
  std::atomic<bool> live{true};
  std::string requested_name;
  std::string ndi_name;
  std::optional<std::string> groups;
  std::shared_ptr<sim::Publisher> pub;
  mutable std::mutex mutex;  // serialises the output's changes, like the runtime
  // A digest of the carried source's name (0: nothing), so that fanning a frame out can
  // pass over the outputs that do not carry it without taking their locks.
  std::atomic<std::uint64_t> carried{0};
  // Something is connected to the output's name; kept under the topology lock, read without
  // it, so that a switch need not look whether it starts a paced source's pictures.
  std::atomic<bool> watched{false};
  // It carries a name of this machine's outputs (under `mutex`), counted in the State.
  bool carries_local = false;
  std::optional<sim::Switch> current;
  // The latest switches, as a ring once full, so that a long run neither grows nor allocates.
  std::vector<sim::Switch> history;
  std::size_t history_next = 0;
  std::vector<sim::Switch> history_in_order() const;
};

struct SendInstance {
  std::uint64_t id = 0;
  std::atomic<bool> live{true};
  std::string requested_name;
  std::string ndi_name;
  std::optional<std::string> groups;
  bool clock_video = false;
  bool clock_audio = false;
  std::shared_ptr<sim::Publisher> pub;

  mutable std::mutex mutex;
  std::uint64_t video_sent = 0;
  std::uint64_t audio_sent = 0;
  std::uint64_t metadata_sent = 0;
  std::optional<sim::Switch> failover;
  std::optional<sim::Video> last_video;
  std::optional<sim::Audio> last_audio;
  std::optional<sim::Metadata> last_metadata;
};

struct RecvInstance {
  std::uint64_t id = 0;
  std::atomic<bool> live{true};
  std::string receiver_name;
  std::string source_name;
  std::optional<std::string> url;
  ColorFormat color_format = ColorFormat::BgrxBgra;
  Bandwidth bandwidth = Bandwidth::Highest;
  bool allow_video_fields = false;
  std::shared_ptr<sim::Sink> sink;
  std::atomic<std::uint64_t> captured{0};
  std::atomic<std::uint64_t> outstanding{0};
};

}  // namespace vestrel::ndi::rt

namespace vestrel::ndi::sim {

template <class F>
bool State::walk(const std::string& name, int depth, F&& each) const {
  if (depth > kMaxRoutingDepth) return false;
  if (auto it = sinks.find(name); it != sinks.end() && each(it->second)) return true;
  if (live_routers.empty()) return false;
  const auto digest = carried_digest(name);
  for (auto* r : live_routers) {
    if (r->carried.load(std::memory_order_acquire) != digest) continue;
    bool carries;
    {
      std::lock_guard lock(r->mutex);
      carries = r->current && r->current->source == name;
    }
    if (carries && walk(r->ndi_name, depth + 1, each)) return true;
  }
  return false;
}

}  // namespace vestrel::ndi::sim
