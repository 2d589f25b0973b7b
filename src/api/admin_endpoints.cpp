// Settings, health and the update check.
#include "api/admin_endpoints.hpp"

#include <filesystem>

#include "api/log_target.hpp"
#include "network/access.hpp"
#include "network/ndi_config.hpp"
#include "api/http/errors.hpp"
#include "api/http/extract.hpp"
#include "config/config.hpp"
#include "config/fetch.hpp"
#include "router/destinations.hpp"
#include "ha/failover_manager.hpp"
#include "util/serial.hpp"
#include "util/log.hpp"
#include "ndi/backend.hpp"
#include "network/discovery.hpp"
#include "router/source_failover.hpp"
#include "tally/manager.hpp"
#include "config/update.hpp"
#include "api/access_endpoints.hpp"
#include "api/pair_endpoints.hpp"
#include "api/store_saves.hpp"
#include "util/async_mutex.hpp"
#include "util/text.hpp"
#include "util/offload.hpp"
#include "util/store_faults.hpp"
#include "util/utf8.hpp"

namespace vestrel::api {

namespace asio = boost::asio;

namespace {

// Engine changes that touch every output: each kind takes its turns of its own.
constexpr std::string_view kAdvertisingTurn = "advertising";
constexpr std::string_view kAccessTurn = "access";
constexpr std::string_view kManagedDiscoveryAddr = "127.0.0.1:5959";

// Serialises PUT /settings from its first step to its reply.
util::AsyncMutex& settings_writes() {
  static util::AsyncMutex m;
  return m;
}

nlohmann::json discovery_view(const AppState& state) {
  if (!state.discovery) return discovery::status_to_json(DiscoveryStatus{});
  return discovery::status_to_json(state.discovery->status());
}

nlohmann::json failover_status(const AppState& state) {
  if (!state.failover) return failover::status_to_json(FailoverStatus{});
  return failover::status_to_json(state.failover->status());
}

nlohmann::json optional_port(const std::optional<std::uint16_t>& p) { return p ? nlohmann::json(*p) : nlohmann::json(); }

bool can_host_discovery(const Config& config) {
  if (!config.discovery_server_bin) return false;
  std::error_code ec;
  const auto st = std::filesystem::status(*config.discovery_server_bin, ec);
  return !ec && std::filesystem::exists(st);
}

// Steps 1 to 3 and 6: the new settings as they will be stored.
void normalise(Settings& s, const Settings& stored) {
  if (s.tsl_addr) {
    std::string t(util::trim(*s.tsl_addr));
    if (t.empty()) {
      s.tsl_addr.reset();
    } else {
      s.tsl_addr = std::move(t);
    }
  }
  if (s.failover.role == FailoverRole::Standalone) {
    // A box that leaves its pair drops the pair's secret, and a secret named with the role
    // standalone is not taken. A standalone box that stays so keeps the secret it has (given
    // by VESTREL_PEER_SECRET or its file; the view never shows it, so a PUT of what GET
    // showed names none): its processing nodes and peer keep being heard.
    const bool stays = stored.failover.role == FailoverRole::Standalone && s.failover.peer_secret.empty();
    s.failover.peer_secret = stays ? stored.failover.peer_secret : std::string();
  } else if (s.failover.peer_secret.empty()) {
    s.failover.peer_secret = stored.failover.peer_secret;
  }
  if (s.discovery.manage && util::trim(s.discovery.server_addr).empty())
    s.discovery.server_addr = std::string(kManagedDiscoveryAddr);
}

void keep_switcher_password(Settings& s, const Settings& stored) {
  if (s.tally.kind != SwitcherKind::Obs) {
    s.tally.password.clear();
  } else if (s.tally.password.empty()) {
    s.tally.password = stored.tally.password;
  }
}

std::optional<std::string> port_collision(const Settings& s, std::uint16_t http_port) {
  auto text = [&](std::string_view name) {
    return std::string(name) + " port " + std::to_string(http_port) + " collides with the HTTP port";
  };
  if (s.swp08_port && *s.swp08_port == http_port) return text("SW-P-08");
  if (s.videohub_port && *s.videohub_port == http_port) return text("Videohub");
  return std::nullopt;
}

// Step 11.1 to 11.4: the discovery addresses into the access configuration, its two files and
// the engine's finder, in turn with the access endpoints' changes. Reports the files' writes.
asio::awaitable<Saved> apply_discovery(const AppState& state, const Settings& s) {
  if (!state.access) co_return Saved{};
  auto turn = co_await access_changes().lock();
  const AccessConfig copy = state.access->write([&](AccessConfig& access) {
    access.discovery_server = s.discovery.server_addr;
    access.discovery_server_backup = s.discovery.server_addr_backup;
    return access;
  });
  Saved saved = co_await util::offload([&] { return write_access_files(*state.config, copy); });
  if (state.backend) co_await util::engine_turns().run(kAccessTurn, [&] { state.backend->apply_access(copy.finder_access()); });
  co_return saved;
}

}  // namespace

nlohmann::json redacted_settings(const Settings& s) {
  nlohmann::json out = nlohmann::json::object();
  out["discovery"] = {{"manage", s.discovery.manage},
                      {"server_addr", s.discovery.server_addr},
                      {"server_addr_backup", s.discovery.server_addr_backup}};
  out["failover"] = {{"peer_addr", s.failover.peer_addr},
                     {"peer_secret_set", !s.failover.peer_secret.empty()},
                     {"role", std::string(role_name(s.failover.role))}};
  out["swp08_port"] = optional_port(s.swp08_port);
  out["tally"] = {{"host", s.tally.host},
                  {"kind", std::string(switcher_kind_name(s.tally.kind))},
                  {"password_set", !s.tally.password.empty()},
                  {"port", s.tally.port}};
  out["tsl_addr"] = s.tsl_addr ? nlohmann::json(*s.tsl_addr) : nlohmann::json();
  out["videohub_port"] = optional_port(s.videohub_port);
  return out;
}

Response get_settings(const AppState& state, const Request&) {
  nlohmann::json out = nlohmann::json::object();
  out["settings"] = state.settings->read([](const Settings& s) { return redacted_settings(s); });
  out["discovery_status"] = discovery_view(state);
  out["failover_status"] = failover_status(state);
  out["can_host_discovery"] = can_host_discovery(*state.config);
  return Response::json(200, out);
}

asio::awaitable<Response> put_settings(const AppState& state, const Request&, Settings next) {
  auto guard = co_await settings_writes().lock();
  const Settings stored = state.settings->snapshot();
  normalise(next, stored);
  if (auto st = next.validate(); !st) co_return error_reply(400, st.error().message());
  // After the record's own checks, whose texts come first: the discovery servers go into the
  // comma-separated list of ndi-config.v1.json.
  if (auto bad = refuse_names({{"discovery.server_addr", next.discovery.server_addr, true},
                               {"discovery.server_addr_backup", next.discovery.server_addr_backup, true}}))
    co_return std::move(*bad);
  if (auto collision = port_collision(next, state.config->bind.port)) co_return error_reply(400, *collision);
  keep_switcher_password(next, stored);
  // The backup discovery-server address is mirrored: on a standby the next mirror would put
  // the active box's back.
  if (state.failover && state.failover->runtime_state() &&
      next.discovery.server_addr_backup != stored.discovery.server_addr_backup)
    co_return standby_refusal();

  // The stored record is only changed here, under the same lock, so `stored` is current.
  const bool tally_changed = next.tally != stored.tally;
  const bool discovery_changed = next.discovery != stored.discovery;
  const bool failover_changed = next.failover != stored.failover;
  state.settings->replace(next);

  Saved saved;
  if (const auto& path = state.config->settings_path) {
    auto st = co_await util::offload([&] { return next.save(*path); });
    if (!st) {
      log::error(kTarget, "failed to persist settings", {{"error", st.error().message()}, {"path", *path}});
      saved = std::unexpected(st.error().message());
    }
  }
  if (tally_changed && state.tally_manager) co_await state.tally_manager->set_target(next.tally);
  if (discovery_changed) {
    Saved access_saved = co_await apply_discovery(state, next);
    if (saved && !access_saved) saved = std::move(access_saved);
    if (state.discovery) co_await state.discovery->set_managed(next.discovery.manage, next.discovery.server_addr);
  }
  if (failover_changed && state.failover) {
    const bool was_standby = state.failover->runtime_state();
    // The same role keeps the box's active or standby state; a new role (or peer) meets the
    // peer again by the start-up rule.
    state.failover->set_role(next.failover.role, next.failover.peer_addr, next.failover.peer_secret);
    // The engine follows the standby flag as it does on demotion and promotion.
    const bool standby = state.failover->runtime_state();
    // Every output is withdrawn or re-created (senders made or destroyed, pumps joined):
    // away from the I/O threads, in the turn of the whole advertising.
    if (standby != was_standby) {
      co_await util::engine_turns().run(kAdvertisingTurn, [&] {
        if (standby) {
          state.backend->suspend_advertising();
        } else {
          state.backend->resume_advertising();
        }
      });
    }
    state.failover->respawn_sync(state);
    state.events.send(Event::of(Event::Kind::FailoverChanged));
  }
  state.events.send(Event::of(Event::Kind::SettingsChanged));

  nlohmann::json out = nlohmann::json::object();
  out["discovery_status"] = discovery_view(state);
  out["failover_status"] = failover_status(state);
  out["settings"] = redacted_settings(next);
  co_return saved_reply(saved, Response::json(200, out));
}

Response healthz(const AppState& state, const Request&) {
  nlohmann::json out = nlohmann::json::object();
  out["status"] = "ok";
  out["version"] = std::string(update::kCurrentVersion);
  out["git_hash"] = "unknown";
  const auto up = std::chrono::steady_clock::now() - state.started_at;
  out["uptime_secs"] = up.count() > 0 ? std::chrono::duration_cast<std::chrono::seconds>(up).count() : 0;
  out["sources"] = state.backend ? state.backend->list_sources().size() : 0;
  // Present only while the engine cannot look for sources, so that "sources" 0 is explained.
  if (auto finder = state.backend ? state.backend->finder_error() : std::nullopt) out["ndi_finder_error"] = *finder;
  out["destinations"] = state.destinations ? state.destinations->read([](const Destinations& d) { return d.entries.size(); }) : 0;
  out["amplifiers"] = state.backend ? state.backend->amplifiers().size() : 0;
  out["failovers"] = state.failovers ? state.failovers->read([](const Failovers& f) { return f.entries.size(); }) : 0;
  out["preview_active"] = state.backend && state.backend->preview_source().has_value();
  out["discovery_server"] = discovery_view(state);
  out["failover"] = failover_status(state);
  // Present only while the peer refuses this box's full-state push, so that a standby out of
  // sync is seen before a switchover relies on it.
  if (auto refused = state.failover ? state.failover->push_refusal() : std::nullopt) out["mirror_refused"] = *refused;
  out["directed_connect"] = state.backend && state.backend->directed_connect_available();
  // Present while a destination is off the network (the runtime refused its output), so that a
  // panel's "online" is explained and an alert can watch one key.
  if (state.backend) {
    auto off = nlohmann::json::array();
    for (const auto& d : state.backend->destinations())
      if (!d.on_network) off.push_back(d.name);
    if (!off.empty()) out["destinations_off_network"] = std::move(off);
  }
  // Present while a store holds less than its file did: a fault start-up found, or a copy
  // that an earlier start kept and nobody has removed yet (a removed copy ends its fault).
  if (auto faults = util::store_faults(); !faults.empty()) {
    auto list = nlohmann::json::array();
    for (const auto& f : faults) {
      nlohmann::json item{{"store", f.store}, {"path", f.path}, {"set_aside", f.set_aside}, {"refused", f.refused}};
      item["kept"] = nullptr;
      item["kept_age_secs"] = nullptr;
      if (!f.kept.empty()) {
        auto age = util::copy_age_secs(f.kept);
        if (!age) continue;
        item["kept"] = f.kept;
        item["kept_age_secs"] = *age;
      }
      if (!f.entries.empty()) item["entries"] = f.entries;
      if (!f.error.empty()) item["error"] = f.error;
      list.push_back(std::move(item));
    }
    if (!list.empty()) out["store_faults"] = std::move(list);
  }
  return Response::json(200, out);
}

asio::awaitable<Response> update_check(const AppState& state, const Request&) {
  std::optional<update::UpdateManifest> manifest;
  if (const auto& url = state.config->update_manifest_url) {
    // Every failure is the unconfigured reply: the cause is neither logged nor shown.
    update::FetchOptions opts;
    auto fetched = co_await update::fetch(*url, std::move(opts));
    if (fetched) manifest = std::move(*fetched);
  }
  auto status = update::evaluate(update::kCurrentVersion, update::kCurrentBuildDate, std::move(manifest));
  co_return Response::json(200, update::to_ordered_json(status));
}

}  // namespace vestrel::api
