// The pacing of the simulated sources: a few lanes, each a thread with a schedule of the
// sources it ticks, and the reception checks that keep a source on its lane's schedule only
// while something receives it, so that a network of a thousand idle sources costs nothing.
#include <pthread.h>

#include <algorithm>

#include "ndi/sim/model.hpp"

namespace vestrel::ndi::sim {

namespace {

using Clock = std::chrono::steady_clock;

// Lanes: one per two processors, at least one and at most four. A lane ticks its sources one
// after the other; a picture costs well under a millisecond, so one lane keeps dozens of
// received sources on time.
std::size_t lane_target() {
  const unsigned cpus = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(cpus / 2, 1, 4);
}

// The heap's order: the earliest entry on top.
struct Later {
  template <class E>
  bool operator()(const E& a, const E& b) const {
    return a.at > b.at;
  }
};

}  // namespace

// ---- Pacer ----

Pacer::~Pacer() {
  for (auto& lane : lanes_) lane->thread.request_stop();
  for (auto& lane : lanes_)
    if (lane->thread.joinable()) lane->thread.join();
}

std::size_t Pacer::assign() {
  std::lock_guard lock(start_mutex);
  if (lanes_.empty()) {
    const auto n = lane_target();
    for (std::size_t i = 0; i < n; ++i) lanes_.push_back(std::make_unique<Lane>());
    for (auto& lane : lanes_) {
      lane->thread = std::jthread([raw = lane.get()](std::stop_token stop) { run(*raw, std::move(stop)); });
      // Named here too, so that the threads carry their name as soon as the first source paces,
      // not only once each has been scheduled.
      pthread_setname_np(lane->thread.native_handle(), "sim-pace");
    }
  }
  return next_lane_++ % lanes_.size();
}

Pacer::Lane& Pacer::lane_of(const SourceState& src) {
  std::lock_guard lock(start_mutex);
  return *lanes_[*src.lane];
}

void Pacer::schedule(SourceState& src, Clock::time_point at) {
  auto& lane = lane_of(src);
  {
    std::lock_guard lock(lane.mutex);
    ++src.epoch;
    lane.due.push_back({at, src.shared_from_this(), src.epoch});
    std::push_heap(lane.due.begin(), lane.due.end(), Later{});
  }
  lane.wake.notify_all();
}

void Pacer::cancel(SourceState& src) {
  auto& lane = lane_of(src);
  std::lock_guard lock(lane.mutex);
  ++src.epoch;  // its entry, wherever it is in the heap, is passed over when it comes due
}

void Pacer::wait_idle(const SourceState& src) {
  auto& lane = lane_of(src);
  std::unique_lock lock(lane.mutex);
  lane.idle.wait(lock, [&] { return lane.busy != &src; });
}

void Pacer::clear() {
  std::vector<Entry> gone;
  std::lock_guard start(start_mutex);
  for (auto& lane : lanes_) {
    std::lock_guard lock(lane->mutex);
    for (auto& e : lane->due) gone.push_back(std::move(e));
    lane->due.clear();
  }
}

void Pacer::run(Lane& lane, std::stop_token stop) {
  pthread_setname_np(pthread_self(), "sim-pace");
  std::unique_lock lock(lane.mutex);
  while (!stop.stop_requested()) {
    if (lane.due.empty()) {
      lane.wake.wait(lock, stop, [&] { return !lane.due.empty(); });
      continue;
    }
    const auto at = lane.due.front().at;
    if (Clock::now() < at) {
      // Woken early by an entry that comes due sooner.
      lane.wake.wait_until(lock, stop, at, [&] { return !lane.due.empty() && lane.due.front().at < at; });
      continue;
    }
    std::pop_heap(lane.due.begin(), lane.due.end(), Later{});
    Entry e = std::move(lane.due.back());
    lane.due.pop_back();
    if (e.epoch != e.src->epoch) continue;  // cancelled
    lane.busy = e.src.get();
    lock.unlock();

    e.src->tick();
    const auto period = e.src->pace_period();
    const auto now = Clock::now();
    // On the source's own grid, so that its rate holds however late a tick wakes; a lane that
    // fell a whole frame behind starts the grid again rather than sending what it missed at once.
    auto next = e.at + period;
    if (next < now - period) next = now;

    lock.lock();
    lane.busy = nullptr;
    lane.idle.notify_all();
    if (e.epoch == e.src->epoch) {
      lane.due.push_back({next, std::move(e.src), e.epoch});
      std::push_heap(lane.due.begin(), lane.due.end(), Later{});
      continue;
    }
    // Cancelled during the tick, whose picture may have come after the source let go of its own.
    lock.unlock();
    e.src->release_if_idle();
    e.src.reset();
    lock.lock();
  }
}

// ---- the sources' side ----

bool SourceState::sends_video() const {
  const auto& vs = spec.video;
  return vs.pattern != VideoPattern::None && vs.frame_rate_n > 0 && vs.frame_rate_d > 0;
}

bool SourceState::sends_audio() const { return spec.audio.pattern != AudioPattern::None && spec.audio.sample_rate > 0; }

std::chrono::nanoseconds SourceState::pace_period() const {
  if (sends_video()) return std::chrono::nanoseconds(1'000'000'000LL * spec.video.frame_rate_d / spec.video.frame_rate_n);
  if (sends_audio()) return std::chrono::nanoseconds(1'000'000'000LL * audio_samples_per_frame() / spec.audio.sample_rate);
  return std::chrono::nanoseconds(0);
}

void SourceState::tick() {
  auto& s = state();
  bool online;
  {
    std::shared_lock lock(s.topo);
    online = pub->online;
  }
  if (!online) {
    recheck();  // a vanished source waits for its receivers to go, or for coming back
    return;
  }
  std::size_t reached = 0;
  if (sends_video()) {
    video_sent.fetch_add(1);
    reached += s.emit(spec.name, Frame(next_video()));
  }
  if (sends_audio()) {
    audio_sent.fetch_add(1);
    reached += s.emit(spec.name, Frame(next_audio()));
  }
  if (reached == 0) recheck();
}

void SourceState::recheck() {
  auto& s = state();
  std::lock_guard lock(pace_mutex);
  if (!paced) return;
  bool received;
  {
    std::shared_lock topo(s.topo);
    received = s.reached(spec.name, 0);
  }
  if (received && !active) resume();
  else if (!received && active) pause();
}

void SourceState::resume() {
  const auto now = Clock::now();
  const auto period = pace_period();
  {
    // The source ran on while nobody watched: its frame count and timecodes carry on from
    // where that time has taken them, not from where the last receiver left them.
    std::lock_guard lock(gen_mutex);
    if (now > idle_since) {
      const auto missed = static_cast<std::uint64_t>((now - idle_since) / period);
      video_index += missed;
      audio_position += missed * static_cast<std::uint64_t>(audio_samples_per_frame());
    }
  }
  {
    std::lock_guard lock(recycled->mutex);
    recycled->keep = true;
  }
  active = true;
  // The first frame at once: a receiver that comes gets a picture without waiting for a tick.
  state().pacer.schedule(*this, now);
}

void SourceState::pause() {
  active = false;
  idle_since = Clock::now();
  state().pacer.cancel(*this);
  release_pictures();
}

void SourceState::release_pictures() {
  std::vector<std::unique_ptr<Bytes>> gone;
  Buffer picture;
  {
    std::lock_guard lock(gen_mutex);
    picture = std::move(still);
  }
  std::lock_guard lock(recycled->mutex);
  recycled->keep = false;
  gone.swap(recycled->free);
}

void SourceState::release_if_idle() {
  std::lock_guard lock(pace_mutex);
  if (!active) release_pictures();
}

void Source::start_pacing() {
  auto& s = state();
  {
    std::lock_guard lock(state_->pace_mutex);
    if (state_->paced || state_->pace_period().count() <= 0) return;
    if (!state_->lane) state_->lane = s.pacer.assign();
    state_->paced = true;
    state_->idle_since = Clock::now();
    s.paced_sources.fetch_add(1);
  }
  state_->recheck();
}

void Source::stop_pacing() {
  auto& s = state();
  {
    std::lock_guard lock(state_->pace_mutex);
    if (!state_->paced) return;
    state_->paced = false;
    s.paced_sources.fetch_sub(1);
    if (state_->active) {
      state_->active = false;
      s.pacer.cancel(*state_);
    }
  }
  // Nothing more is sent once this returns. Waited for without the source's lock, which a
  // tick under way may take to check the source's reception.
  s.pacer.wait_idle(*state_);
  state_->release_if_idle();
}

// ---- reception ----

bool State::reached(const std::string& name, int depth) const {
  return walk(name, depth, [](const std::vector<std::shared_ptr<Sink>>& on) { return !on.empty(); });
}

bool State::received(const std::string& name) const {
  std::shared_lock lock(topo);
  return reached(name, 0);
}

void State::note_carried(rt::RoutingInstance& r, const std::optional<std::string>& name) {
  static const std::string prefix = network().machine() + " (";
  const bool local = name && name->starts_with(prefix);
  if (local == r.carries_local) return;
  r.carries_local = local;
  carrying_local.fetch_add(local ? 1 : -1);
}

void State::switched_to(const rt::RoutingInstance& r, std::string_view name) {
  if (paced_sources.load() == 0) return;
  // Connected to, or (the rare case of outputs carrying outputs) reached through another.
  if (!r.watched.load() && (carrying_local.load() == 0 || !received(r.ndi_name))) return;
  reception_changed(std::string(name));
}

void State::reception_changed(const std::string& name) {
  if (paced_sources.load() == 0) return;
  std::vector<std::string> names{name};
  for (int depth = 0; !names.empty() && depth <= kMaxRoutingDepth; ++depth) {
    std::vector<std::shared_ptr<SourceState>> found;
    {
      std::lock_guard lock(objects);
      for (const auto& n : names)
        if (auto it = sources_by_name.find(n); it != sources_by_name.end())
          found.insert(found.end(), it->second.begin(), it->second.end());
    }
    for (auto& src : found) src->recheck();
    // What the routing outputs published under these names carry reaches their receivers.
    std::vector<std::string> upstream;
    {
      std::shared_lock lock(topo);
      for (auto* r : live_routers) {
        if (std::find(names.begin(), names.end(), r->ndi_name) == names.end()) continue;
        std::lock_guard l(r->mutex);
        if (r->current && r->current->source) upstream.push_back(*r->current->source);
      }
    }
    names = std::move(upstream);
  }
}

}  // namespace vestrel::ndi::sim
