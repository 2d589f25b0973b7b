// Start-up loading and seeding of the stores.
#include "app/startup.hpp"

#include <filesystem>
#include <optional>

#include "app/stores.hpp"
#include "util/log.hpp"
#include "util/quoted.hpp"
#include "util/utf8.hpp"

namespace vestrel {

namespace fs = std::filesystem;

Destinations load_or_seed_destinations(const Config& config) {
  return load_store<Destinations>(
      config.destinations_path,
      [](const fs::path& p) {
        auto loaded = Destinations::load(p);
        // A hand-edited file may name one destination twice: two routing outputs of one name
        // cannot be told apart, so the first entry stands.
        if (loaded) {
          if (auto dropped = loaded->drop_duplicates(); !dropped.empty()) {
            std::string names;
            for (const auto& n : dropped) names += (names.empty() ? "" : ", ") + util::quoted(n);
            log::warn("vestrel", "destinations file names a destination more than once; later entries dropped",
                      {{"path", p}, {"names", names}});
          }
        }
        return loaded;
      },
      [&] {
        Destinations d;
        for (const auto& name : config.destinations) (void)d.add(name);
        return d;
      },
      {"loaded persisted destinations", log::Level::Error,
       "destinations file unreadable; preserved aside, seeding from env", Unreadable::MoveAside});
}

std::expected<std::shared_ptr<auth::AuthState>, std::string> build_auth(const Config& config) {
  auth::Users users;
  if (config.auth_mode == auth::AuthMode::UsersFile && config.users_file) {
    auto text = util::read_file(*config.users_file);
    if (!text) return std::unexpected("users file " + config.users_file->string() + ": " + text.error());
    if (!util::is_valid_utf8(*text)) {
      return std::unexpected("users file " + config.users_file->string() + ": stream did not contain valid UTF-8");
    }
    users = auth::AuthState::parse_users(*text);
  }
  auto state = auth::AuthState::create(config.auth_mode, config.api_token, std::move(users),
                                       config.session_secret.value_or(""));
  state->set_users_path(config.users_file);
  // A box without users can be claimed only by someone who reads its console.
  auth::arm_setup_code(*state);
  return state;
}

Settings load_or_seed_settings(const Config& config) {
  return load_store<Settings>(
      config.settings_path, [](const fs::path& p) { return Settings::load(p); },
      [&] { return Settings::seed_from(config); },
      {"loaded persisted settings", log::Level::Warn, "failed to load settings; seeding from env", Unreadable::CopyAside});
}

AccessConfig load_or_seed_access(const Config& config) {
  return load_store<AccessConfig>(
      config.access_state_path, [](const fs::path& p) { return AccessConfig::load(p); },
      [&] {
        AccessConfig a;
        a.set_groups(config.groups_send, config.groups_recv);
        return a;
      },
      {"loaded persisted access state", log::Level::Warn, "failed to load access state; seeding from env",
       Unreadable::CopyAside});
}

Nicknames load_nicknames(const Config& config) {
  return load_store<Nicknames>(
      config.nicknames_path, [](const fs::path& p) { return Nicknames::load(p); }, [] { return Nicknames{}; },
      {nullptr, log::Level::Warn, "failed to load nicknames; starting empty", Unreadable::CopyAside});
}

Salvos load_salvos(const Config& config) {
  return load_store<Salvos>(
      config.salvos_path, [](const fs::path& p) { return Salvos::load(p); }, [] { return Salvos{}; },
      {nullptr, log::Level::Error, "salvos file unreadable; preserved aside, starting empty", Unreadable::MoveAside});
}

Amplifiers load_or_seed_amplifiers(const Config& config) {
  return load_store<Amplifiers>(
      config.amplifiers_path, [](const fs::path& p) { return Amplifiers::load(p); }, [] { return Amplifiers{}; },
      {"loaded persisted amplifiers", log::Level::Error, "amplifiers file unreadable; preserved aside, starting empty",
       Unreadable::MoveAside});
}

Failovers load_or_seed_failovers(const Config& config) {
  return load_store<Failovers>(
      config.failovers_path, [](const fs::path& p) { return Failovers::load(p); }, [] { return Failovers{}; },
      {"loaded persisted failovers", log::Level::Error, "failovers file unreadable; preserved aside, starting empty",
       Unreadable::MoveAside});
}

std::optional<FailoverConfig> load_failover_timing(const Config& config) {
  const auto& path = config.failover_config_path;
  if (!path) return std::nullopt;
  auto timing = FailoverConfig::load(*path);
  if (timing) return *timing;
  keep_unreadable(*path, timing.error().message(),
                  {nullptr, log::Level::Error, "failed to load failover timing; using defaults", Unreadable::MoveAside});
  return std::nullopt;
}

}  // namespace vestrel
