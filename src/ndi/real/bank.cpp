// The amplifier bank and the engine's amplifier operations: where an amplifier runs (not
// at all when pinned elsewhere, without senders on a standby box, with them otherwise).
#include "ndi/real/bank.hpp"

#include <algorithm>
#include <mutex>

#include "ndi/real/log_target.hpp"
#include "ndi/real/real_backend.hpp"
#include "util/log.hpp"
#include "util/quoted.hpp"

namespace vestrel::ndi::real {

namespace {
}  // namespace

// The names are copied under the lock, so the caller can use them without it, but the list may be
// out of date as soon as it is returned.
std::vector<std::string> DaBank::live_names() const {
  std::shared_lock lock(live_mutex);
  std::vector<std::string> names;
  names.reserve(live.size());
  for (const auto& [name, _] : live) names.push_back(name);
  return names;
}

void DaBank::clear() {
  std::vector<std::unique_ptr<DaChannel>> taken;
  {
    std::unique_lock lock(live_mutex);
    // Moving leaves null pointers in the map; they are gone before the lock is released, so no
    // other thread meets one.
    for (auto& [_, channel] : live) taken.push_back(std::move(channel));
    live.clear();
  }
  for (auto& channel : taken) channel->request_stop();
  taken.clear();
}

// Checks, builds and stores in three steps. The building creates NDI objects and a thread, so it
// runs without the lock.
NdiResult<> RealBackend::spawn_da(const AmpEntry& entry, bool detached) {
  {
    std::shared_lock lock(da_.live_mutex);
    // A running channel is never rebuilt in place: callers that change one remove it first.
    if (da_.live.contains(entry.name)) return {};
  }
  auto built = entry.params.kind == AmpKind::Mix ? DaChannel::create_mix(*ndi_, entry, detached, {}, silence_limit())
                                                 : DaChannel::create(*ndi_, entry, detached, {}, silence_limit());
  if (!built) return std::unexpected(built.error());
  // Two callers may both find the name free and both build a channel. The later one then replaces
  // the earlier, which lands here and is torn down on return, after the lock is released, since
  // its destructor joins a thread.
  std::unique_ptr<DaChannel> displaced;
  {
    std::unique_lock lock(da_.live_mutex);
    // For a new name this inserts a null pointer, and `displaced` stays null.
    auto& slot = da_.live[entry.name];
    displaced = std::move(slot);
    slot = std::move(*built);
  }
  return {};
}

NdiResult<> RealBackend::add_amplifier(const AmpEntry& entry) {
  auto started = start_amplifier(entry);
  // What the runtime refuses would otherwise reach only the caller's reply.
  if (!started && started.error().kind == NdiError::Kind::Runtime) {
    log::error(kTarget, "failed to start amplifier channel",
               {{"source", entry.source}, {"output", entry.name}, {"error", started.error().message()}});
  }
  return started;
}

// The definition is stored first and stays even if nothing starts, so that resume_advertising can
// find it. A name that is still running gets the new definition but keeps its old channel, because
// spawn_da leaves a running one alone; remove it first to change it.
NdiResult<> RealBackend::start_amplifier(const AmpEntry& entry) {
  {
    std::unique_lock lock(da_.configs_mutex);
    da_.configs.insert_or_assign(entry.name, entry);
  }
  const auto& node = entry.params.node;
  if (node && !node->empty() && *node != node_id_) return {};
  if (!advertising_.load()) {
    // On standby a warm amplifier gets its receivers and pump but no senders; attach_warm_senders
    // adds them on resumption.
    if (entry.params.warm) return spawn_da(entry, true);
    return {};
  }
  return spawn_da(entry, false);
}

NdiResult<> RealBackend::remove_amplifier(std::string_view name) {
  bool stored;
  {
    std::unique_lock lock(da_.configs_mutex);
    auto it = da_.configs.find(name);
    stored = it != da_.configs.end();
    if (stored) da_.configs.erase(it);
  }
  std::unique_ptr<DaChannel> channel;
  {
    std::unique_lock lock(da_.live_mutex);
    if (auto it = da_.live.find(name); it != da_.live.end()) {
      channel = std::move(it->second);
      da_.live.erase(it);
    }
  }
  // The pump is joined here, with neither map locked.
  channel.reset();
  // The answer depends on the stored definition alone, although a running channel of that name is
  // torn down either way.
  if (!stored) return std::unexpected(NdiError::not_found("amplifier " + util::quoted(name)));
  return {};
}

std::vector<AmpInfo> RealBackend::amplifiers() {
  std::vector<AmpInfo> infos;
  // Held until the return, because the loop reads through raw pointers to channels that the map
  // owns.
  std::shared_lock live(da_.live_mutex);
  {
    std::shared_lock configs(da_.configs_mutex);
    infos.reserve(da_.configs.size());
    for (const auto& [name, stored] : da_.configs) {
      const auto it = da_.live.find(name);
      const DaChannel* channel = it == da_.live.end() ? nullptr : it->second.get();
      // A running channel reports the entry it was built from, which can differ from the stored
      // one. A definition without a channel is listed with zero connections and zero drops.
      const AmpEntry& entry = channel ? channel->entry() : stored;
      infos.push_back(AmpInfo{entry.name, entry.source, channel ? channel->connections() : 0u,
                              std::string(amp_kind_name(entry.params.kind)), entry.summary(),
                              channel ? channel->dropped() : 0u});
    }
  }
  std::stable_sort(infos.begin(), infos.end(), [](const AmpInfo& a, const AmpInfo& b) { return a.name < b.name; });
  return infos;
}

}  // namespace vestrel::ndi::real
