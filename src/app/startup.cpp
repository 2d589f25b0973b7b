// Start-up loading and seeding of the stores.
#include "app/startup.hpp"

#include <filesystem>
#include <optional>

#include "util/log.hpp"
#include "util/atomic_file.hpp"
#include "util/utf8.hpp"

namespace vestrel {

namespace fs = std::filesystem;

namespace {

// What becomes of a store file that exists but cannot be loaded.
enum class Unreadable {
  MoveAside,  // renamed to the aside path: the store written back at start-up replaces nothing
  CopyAside,  // copied there and left in place: the write-back replaces it, the copy keeps it
};

struct Lines {
  const char* loaded;  // INFO on success, or nullptr
  log::Level level;    // of the failure line
  const char* failed;
};

template <class Store, class Load, class Fallback>
Store load_store(const std::optional<fs::path>& path, Load load, Fallback fallback, Unreadable unreadable,
                 const Lines& lines) {
  if (!path || !util::is_present(*path)) return fallback();
  auto loaded = load(*path);
  if (loaded) {
    if (lines.loaded) log::info("vestrel", lines.loaded, {{"path", *path}});
    return std::move(*loaded);
  }
  std::string error = loaded.error().message();
  fs::path aside = util::aside_path(*path);
  std::error_code ec;
  if (unreadable == Unreadable::MoveAside) {
    fs::rename(*path, aside, ec);
  } else {
    // A folder standing at the path cannot be copied; it is left where it is.
    fs::copy_file(*path, aside, fs::copy_options::overwrite_existing, ec);
  }
  log::write(lines.level, "vestrel", lines.failed, {{"error", error}, {"preserved", aside}});
  return fallback();
}

}  // namespace

Destinations load_or_seed_destinations(const Config& config) {
  return load_store<Destinations>(
      config.destinations_path, [](const fs::path& p) { return Destinations::load(p); },
      [&] {
        Destinations d;
        for (const auto& name : config.destinations) (void)d.add(name);
        return d;
      },
      Unreadable::MoveAside,
      {"loaded persisted destinations", log::Level::Error,
       "destinations file unreadable; preserved aside, seeding from env"});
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
  return state;
}

Settings load_or_seed_settings(const Config& config) {
  return load_store<Settings>(
      config.settings_path, [](const fs::path& p) { return Settings::load(p); },
      [&] { return Settings::seed_from(config); }, Unreadable::CopyAside,
      {"loaded persisted settings", log::Level::Warn, "failed to load settings; seeding from env"});
}

AccessConfig load_or_seed_access(const Config& config) {
  return load_store<AccessConfig>(
      config.access_state_path, [](const fs::path& p) { return AccessConfig::load(p); },
      [&] {
        AccessConfig a;
        a.set_groups(config.groups_send, config.groups_recv);
        return a;
      },
      Unreadable::CopyAside,
      {"loaded persisted access state", log::Level::Warn, "failed to load access state; seeding from env"});
}

Nicknames load_nicknames(const Config& config) {
  return load_store<Nicknames>(
      config.nicknames_path, [](const fs::path& p) { return Nicknames::load(p); }, [] { return Nicknames{}; },
      Unreadable::CopyAside, {nullptr, log::Level::Warn, "failed to load nicknames; starting empty"});
}

Salvos load_salvos(const Config& config) {
  return load_store<Salvos>(
      config.salvos_path, [](const fs::path& p) { return Salvos::load(p); }, [] { return Salvos{}; },
      Unreadable::MoveAside, {nullptr, log::Level::Error, "salvos file unreadable; preserved aside, starting empty"});
}

Amplifiers load_or_seed_amplifiers(const Config& config) {
  return load_store<Amplifiers>(
      config.amplifiers_path, [](const fs::path& p) { return Amplifiers::load(p); }, [] { return Amplifiers{}; },
      Unreadable::MoveAside,
      {"loaded persisted amplifiers", log::Level::Error, "amplifiers file unreadable; preserved aside, starting empty"});
}

Failovers load_or_seed_failovers(const Config& config) {
  return load_store<Failovers>(
      config.failovers_path, [](const fs::path& p) { return Failovers::load(p); }, [] { return Failovers{}; },
      Unreadable::MoveAside,
      {"loaded persisted failovers", log::Level::Error, "failovers file unreadable; preserved aside, starting empty"});
}

}  // namespace vestrel
