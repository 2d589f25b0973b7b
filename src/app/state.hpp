// The shared application state handed to every HTTP handler, and the change events that tie
// the subsystems together.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "util/broadcast.hpp"
#include "util/locked.hpp"

namespace vestrel {

struct Config;
struct Settings;
struct AccessConfig;
class Destinations;
class Amplifiers;
class Failovers;
class Salvos;
class Nicknames;
class SourceSlots;
struct TallyState;
class TallyManager;
class FailoverManager;
namespace ndi {
class NdiBackend;
}
namespace auth {
class AuthState;
}
namespace discovery {
class DiscoveryManager;
}

struct Event {
  enum class Kind {
    Routed,
    PreviewChanged,
    AccessChanged,
    NicknamesChanged,
    DestinationsChanged,
    AmplifiersChanged,
    FailoversChanged,
    TallyChanged,
    SettingsChanged,
    FailoverChanged,
  };
  Kind kind = Kind::SettingsChanged;
  std::string dest;                   // routed
  std::optional<std::string> source;  // routed, preview_changed

  static Event routed(std::string dest, std::optional<std::string> source) {
    return {Kind::Routed, std::move(dest), std::move(source)};
  }
  static Event preview_changed(std::optional<std::string> source) { return {Kind::PreviewChanged, {}, std::move(source)}; }
  static Event of(Kind k) { return {k, {}, {}}; }

  // "routed", "preview_changed", ...
  std::string_view name() const;
  // {"event":"routed","dest":"...","source":...}: "event" first, payload after, compact.
  std::string to_json() const;
  bool operator==(const Event&) const = default;
};

inline constexpr std::size_t kEventCapacity = 256;
// How far the event stream's writers, each reading for many /ws clients, may fall behind: a
// writer's thread that a busy machine keeps waiting a few milliseconds while routes come by
// the ten thousand a second loses its clients nothing. Each client still lags past
// `kEventCapacity` of its own.
inline constexpr std::size_t kEventWatchWindow = 4096;
using EventSender = util::Sender<Event>;
using EventReceiver = util::Receiver<Event>;

template <class T>
using Shared = std::shared_ptr<util::RwLocked<T>>;

// Shared handles only: copying it shares the same objects.
struct AppState {
  std::shared_ptr<const Config> config;
  std::shared_ptr<ndi::NdiBackend> backend;
  std::shared_ptr<auth::AuthState> auth;
  Shared<AccessConfig> access;
  Shared<Nicknames> nicknames;
  Shared<Salvos> salvos;
  Shared<Destinations> destinations;
  Shared<Amplifiers> amplifiers;
  Shared<Failovers> failovers;
  Shared<TallyState> tally;
  Shared<SourceSlots> source_slots;
  Shared<Settings> settings;
  std::shared_ptr<TallyManager> tally_manager;
  std::shared_ptr<discovery::DiscoveryManager> discovery;
  std::shared_ptr<FailoverManager> failover;
  // True while this box is the standby: the numbering of sources is then its peer's.
  std::function<bool()> numbering_frozen;
  EventSender events{kEventCapacity, kEventWatchWindow};
  std::chrono::steady_clock::time_point started_at{};
};

}  // namespace vestrel
