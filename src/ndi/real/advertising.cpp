// Advertising suspension and resumption: a standby box withdraws its routing senders,
// managed pumps and amplifier senders while keeping every route, mode and definition (and
// the receivers of warm amplifiers), and publishes them all again when it becomes active.
#include "util/log.hpp"
#include "ndi/real/bank.hpp"
#include "ndi/real/log_target.hpp"
#include "ndi/real/real_backend.hpp"

namespace vestrel::ndi::real {

namespace {

}  // namespace

bool RealBackend::is_advertising() { return advertising_.load(); }

// Withdraws what this box publishes. Route state and amplifier definitions are left in place,
// because resume_advertising rebuilds everything from them.
void RealBackend::suspend_advertising() {
  std::lock_guard transition(advertising_transition_);
  // The flag is cleared before the teardown, so an amplifier started from here on takes the
  // standby branch of start_amplifier. A second call finds false and returns, leaving counts and
  // log lines to the first.
  if (!advertising_.exchange(false)) return;
  const auto list = routers_.snapshot();
  for (const auto& r : list) {
    std::lock_guard change(r->change_mutex());
    r->deactivate();
    r->drop_managed_channel();
  }

  const auto before = da_.live_names().size();
  std::vector<std::unique_ptr<DaChannel>> taken;
  {
    std::unique_lock lock(da_.live_mutex);
    for (auto it = da_.live.begin(); it != da_.live.end();) {
      // A warm channel stays in the map and loses only its senders. Its pump keeps capturing and
      // freeing frames, sees a null main sender and reports zero connections.
      if (it->second->entry().params.warm) {
        DaChannel::detach_senders(it->second->senders());
        ++it;
      } else {
        // Channels are moved out under the lock but destroyed after it is released: the destructor
        // joins a pump thread, and holding `live_mutex` that long would block every lookup.
        taken.push_back(std::move(it->second));
        it = da_.live.erase(it);
      }
    }
  }
  // Every stop flag first, then the joins: one capture time-out for all of them.
  for (auto& channel : taken) channel->request_stop();
  taken.clear();
  const auto warm = da_.live_names().size();
  log::info(kTarget, "advertising suspended (dormant standby): routing + DA senders torn down (warm receivers kept)",
            {{"outputs", list.size()}, {"amplifiers", before}, {"warm", warm}});
}

// Gives a channel that runs without senders its senders back. The shared lock is held to the end
// so that the channel cannot be erased while its entry and sender slot are in use; the slot mutex
// comes second, as in suspend_advertising.
NdiResult<> RealBackend::attach_warm_senders(std::string_view name) {
  std::shared_lock live(da_.live_mutex);
  auto it = da_.live.find(name);
  if (it == da_.live.end()) return {};  // gone meanwhile
  const auto& entry = it->second->entry();
  auto& slot = it->second->senders();
  std::lock_guard lock(slot.mutex);
  // The senders are already there, so a repeated call changes nothing.
  if (slot.main) return {};
  const auto groups = entry.params.groups.empty() ? std::nullopt : std::optional<std::string>(entry.params.groups);
  auto main = create_da_sender(*ndi_, entry.name, groups);
  if (!main) return std::unexpected(main.error());
  SendHandle audio;
  if (entry.params.kind != AmpKind::Mix && PumpPlan::from_params(entry.params).split) {
    auto second = create_da_sender(*ndi_, entry.name + " Audio", groups);
    if (!second) return std::unexpected(second.error());  // the main sender goes with `main`
    audio = std::move(*second);
  }
  // The slot is filled only once both senders exist. A failure above leaves it empty, and a later
  // call can try again.
  slot.main = std::move(*main);
  slot.audio = std::move(audio);
  return {};
}

// Setting the flag first mirrors the suspension. A failure on one route or amplifier is logged and
// the loop goes on, so a single bad output does not keep the others down.
void RealBackend::resume_advertising() {
  std::lock_guard transition(advertising_transition_);
  if (advertising_.exchange(true)) return;
  const auto list = routers_.snapshot();
  for (const auto& r : list) {
    std::lock_guard change(r->change_mutex());
    auto st = r->state();
    const auto routed = st.source;
    const auto mode = st.output_mode;
    if (mode != OutputMode::Follow) {
      // A managed mode without a source has nothing to pump; the route keeps its mode and gets no
      // channel.
      if (!routed) continue;
      auto audio_source = std::move(st.audio_source);
      auto audio_map = std::move(st.audio_map);
      auto audio_extra = std::move(st.audio_extra);
      // The new channel is built from the saved values before put_managed takes them over by move,
      // so this call has to come first.
      auto pump = make_managed_channel(r->name(), *routed, mode, audio_source.value_or(""), audio_map, audio_extra);
      if (!pump) {
        log::warn(kTarget, "resume: managed-pump rebuild failed", {{"dest", r->name()}, {"error", pump.error().message()}});
        continue;
      }
      r->put_managed(std::move(*pump), mode, std::move(audio_source), std::move(audio_map), std::move(audio_extra));
      continue;
    }
    if (auto made = r->activate(); !made) {
      log::error(kTarget, "resume: routing_create failed", {{"dest", r->name()}, {"error", made.error().message()}});
      continue;
    }
    // An active route without a source stays active and is not pointed anywhere.
    if (!routed) continue;
    if (auto switched = r->change_to(*routed, source_address(*routed)); !switched)
      log::warn(kTarget, "resume: re-assert route failed", {{"dest", r->name()}, {"error", switched.error().message()}});
  }

  // The definitions are copied so that `configs_mutex` is free again before `live_mutex` is taken.
  // amplifiers() nests the two the other way round, and holding this one across the loop could
  // deadlock with it.
  std::vector<AmpEntry> definitions;
  {
    std::shared_lock lock(da_.configs_mutex);
    for (const auto& [name, entry] : da_.configs) definitions.push_back(entry);
  }
  std::size_t attached = 0;
  std::size_t spawned = 0;
  for (const auto& entry : definitions) {
    // An absent or empty node means that the amplifier runs here. On box "A" an entry pinned to
    // "B" is skipped and an entry with "" is started.
    if (entry.params.node && !entry.params.node->empty() && *entry.params.node != node_id_) continue;
    bool running;
    {
      std::shared_lock lock(da_.live_mutex);
      running = da_.live.contains(entry.name);
    }
    if (running) {
      // Counted before the outcome is known, so the totals in the last log line include failed
      // attempts.
      ++attached;
      if (auto done = attach_warm_senders(entry.name); !done)
        log::warn(kTarget, "resume: DA warm attach failed", {{"output", entry.name}, {"error", done.error().message()}});
    } else {
      ++spawned;
      if (auto done = spawn_da(entry, false); !done)
        log::warn(kTarget, "resume: DA channel spawn failed", {{"output", entry.name}, {"error", done.error().message()}});
    }
  }
  log::info(kTarget, "advertising resumed: routing crosspoints re-asserted + DA bank up (warm attached / cold spawned)",
            {{"outputs", list.size()}, {"attached", attached}, {"spawned", spawned}});
}

}  // namespace vestrel::ndi::real
