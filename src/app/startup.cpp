// Start-up loading and seeding of the stores.
#include "app/startup.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>

#include "app/stores.hpp"
#include "network/ndi_config.hpp"
#include "util/text.hpp"
#include "util/log.hpp"
#include "util/quoted.hpp"
#include "util/utf8.hpp"

namespace vestrel {

namespace fs = std::filesystem;

// Gives values only when the configuration folder is set and the access store has no file yet;
// otherwise the seed comes back empty, which its users read as "take the configuration's values".
// run() calls this once, before the settings and access stores are loaded, and hands the same seed
// to both, so the two judge the machine's file alike.
MachineNdiSeed machine_ndi_seed(const Config& config) {
  MachineNdiSeed seed;
  // A store without a path counts as new as well, so a box that keeps no access file takes the
  // machine's values at each start.
  auto is_new = [](const std::optional<fs::path>& p) { return !p || !util::is_present(*p); };
  if (!config.config_dir || !is_new(config.access_state_path)) return seed;
  auto file = read_ndi_config_meaning(*config.config_dir);
  if (!file || file->empty()) return seed;
  std::string taken;
  auto note = [&](const char* key, const std::string& value) { taken += (taken.empty() ? "" : "; ") + std::string(key) + " " + value; };
  // Takes one list unless the environment already set it. A list passed over stays empty in the
  // seed, and what is taken is also noted for the log line below.
  auto list = [&](const char* key, std::vector<std::string>& out, const std::vector<std::string>& from, bool env_set) {
    if (env_set || from.empty()) return;
    out = from;
    note(key, util::join(from, ","));
  };
  list("send_groups", seed.send_groups, file->send_groups, !config.groups_send.empty());
  list("recv_groups", seed.recv_groups, file->recv_groups, !config.groups_recv.empty());
  // No environment value is weighed against the addresses, so they are taken whenever the file
  // lists some.
  list("ips", seed.ips, file->ips, false);
  // The discovery servers belong to the settings store, so they need that store to be new too.
  // With a settings file present and no access file, groups and addresses are taken and the
  // servers are left alone.
  if (is_new(config.settings_path)) {
    auto server = [&](const char* key, std::string& out, std::size_t index, const std::string& env) {
      // Each position is judged by itself. A file with one server fills index 0 and leaves the
      // backup empty (size 1 <= index 1); with only the main server set in the environment, the
      // file's second entry still becomes the backup.
      if (!env.empty() || file->discovery.size() <= index) return;
      out = file->discovery[index];
      note(key, out);
    };
    server("discovery_server", seed.discovery_server, 0, config.discovery_server);
    server("discovery_server_backup", seed.discovery_server_backup, 1, config.discovery_server_backup);
  }
  // Silent when nothing was taken. Otherwise the text reads like "send_groups A,B; recv_groups A".
  if (!taken.empty()) {
    log::info("vestrel", "first start: took the machine's NDI settings from ndi-config.v1.json",
              {{"taken", taken}, {"path", *config.config_dir / "ndi-config.v1.json"}});
  }
  return seed;
}

namespace {

// Names for a log line: the first few quoted, then how many more.
std::string some_names(const std::vector<std::string>& names) {
  // Keeps the log line short however long the list is: ten names give eight quoted ones and ", and
  // 2 more".
  constexpr std::size_t kShown = 8;
  std::string out;
  for (std::size_t i = 0; i < names.size() && i < kShown; ++i) out += (i ? ", " : "") + util::quoted(names[i]);
  if (names.size() > kShown) out += ", and " + std::to_string(names.size() - kShown) + " more";
  return out;
}

// Adds the configured names in order and lets Destinations::add judge each. Only names refused for
// the limit are gathered for the warning; a name refused for another reason is left out without a
// line from here.
Destinations seed_destinations(const Config& config) {
  Destinations d;
  std::vector<std::string> left_out;
  for (const auto& name : config.destinations) {
    auto added = d.add(name);
    if (!added && added.error().kind == DestinationsError::Kind::TooMany)
      left_out.push_back(util::clean_name(name, Destinations::max_name_chars));
  }
  if (!left_out.empty()) {
    log::warn("vestrel", "VESTREL_DESTINATIONS names more destinations than the limit; the rest were not added",
              {{"limit", Destinations::max_entries}, {"left_out", left_out.size()}, {"names", some_names(left_out)}});
  }
  return d;
}

// The stored list wins over the seed list once a file exists; a name added to the seed list
// afterwards is not taken, and the operator hears of it.
void warn_seed_names_not_stored(const Config& config, const Destinations& stored) {
  // An empty seed list asks for nothing, so there is nothing to compare.
  if (config.destinations.empty()) return;
  const auto names = stored.names();
  std::vector<std::string> missing;
  for (const auto& raw : config.destinations) {
    // Cleaned with the stored names' length limit before comparing, so a raw spelling that cleans
    // to a stored name is not reported. Empty names are skipped and repeats count once: A, A and
    // an empty name against a stored B report one missing name.
    std::string name = util::clean_name(raw, Destinations::max_name_chars);
    if (name.empty() || std::find(names.begin(), names.end(), name) != names.end() ||
        std::find(missing.begin(), missing.end(), name) != missing.end())
      continue;
    missing.push_back(std::move(name));
  }
  if (missing.empty()) return;
  // The path is dereferenced unchecked, so call this only for a list that came from a file.
  log::warn("vestrel", "VESTREL_DESTINATIONS names destinations the stored list lacks; the stored list wins",
            {{"missing", missing.size()}, {"names", some_names(missing)}, {"path", *config.destinations_path}});
}

}  // namespace

Destinations load_or_seed_destinations(const Config& config) {
  bool seeded = false;
  Destinations d = load_store<Destinations>(
      config.destinations_path,
      [](const fs::path& p, std::vector<json::Refused>* refused) { return Destinations::load(p, refused); },
      [&] {
        // The returned list does not tell where it came from; this flag, set only when the seeding
        // callback runs, does.
        seeded = true;
        return seed_destinations(config);
      },
      {"destinations", "loaded persisted destinations", log::Level::Error,
       "destinations file unreadable; preserved aside, seeding from env", Unreadable::MoveAside});
  // A seeded list must not reach the checks below: names left out for the limit would be reported
  // a second time as missing from the stored list, and the path they log may be unset.
  if (seeded) return d;
  // A hand-edited file may name one destination twice: two routing outputs of one name
  // cannot be told apart, so the first entry stands.
  if (auto dropped = d.drop_duplicates(); !dropped.empty()) {
    std::string names;
    for (const auto& n : dropped) names += (names.empty() ? "" : ", ") + util::quoted(n);
    log::warn("vestrel", "destinations file names a destination more than once; later entries dropped",
              {{"path", *config.destinations_path}, {"names", names}});
  }
  warn_seed_names_not_stored(config, d);
  return d;
}

namespace {

// Characters of a UTF-8 text: its bytes other than continuation bytes.
std::size_t characters(std::string_view text) {
  // A continuation byte has 10 as its top two bits. "é" is the bytes C3 A9: C3 masks to C0 and
  // counts, A9 masks to 80 and does not, so it is one character.
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// A short secret starts the box all the same, but is easy to guess: the operator hears of it.
void warn_weak_secrets(const Config& config) {
  if (config.auth_mode == auth::AuthMode::None) return;
  // The session secret is measured only in users-file mode, and in bytes; an unset one gives no
  // warning. The token below is measured in characters and in every mode but None. Only lengths
  // are logged, never the secrets themselves.
  if (config.auth_mode == auth::AuthMode::UsersFile && config.session_secret &&
      config.session_secret->size() < kMinSessionSecretBytes) {
    log::warn("vestrel", "VESTREL_SESSION_SECRET is shorter than 32 bytes; session cookies are easier to forge",
              {{"bytes", config.session_secret->size()}});
  }
  if (config.api_token && characters(*config.api_token) < kMinApiTokenChars) {
    log::warn("vestrel", "VESTREL_API_TOKEN is shorter than 16 characters; it is easier to guess",
              {{"characters", characters(*config.api_token)}});
  }
}

}  // namespace

// An error returned here makes run() give up the start. A users file that cannot be read or is not
// UTF-8 is such an error, so the box does not come up with an empty user list in its place. Short
// secrets only warn.
std::expected<std::shared_ptr<auth::AuthState>, std::string> build_auth(const Config& config) {
  warn_weak_secrets(config);
  auth::Users users;
  // Users-file mode without a path reads nothing and goes on with an empty user list.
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

// The machine's servers can overwrite the seeded ones without overruling the environment, because
// machine_ndi_seed fills each only where the environment left it empty. With a stored file that
// loads, the seed is not used.
Settings load_or_seed_settings(const Config& config, const MachineNdiSeed& machine) {
  return load_store<Settings>(
      config.settings_path, [](const fs::path& p, std::vector<json::Refused>* refused) { return Settings::load(p, refused); },
      [&] {
        Settings s = Settings::seed_from(config);
        if (!machine.discovery_server.empty()) s.discovery.server_addr = machine.discovery_server;
        if (!machine.discovery_server_backup.empty()) s.discovery.server_addr_backup = machine.discovery_server_backup;
        return s;
      },
      {"settings", "loaded persisted settings", log::Level::Warn, "failed to load settings; seeding from env", Unreadable::CopyAside});
}

// The discovery servers are not seeded here: run() copies them in from the settings after this
// returns.
AccessConfig load_or_seed_access(const Config& config, const MachineNdiSeed& machine) {
  // The NDI configuration file is written from this store: its copies are listed beside it.
  if (config.config_dir) note_ndi_config_copies(*config.config_dir);
  return load_store<AccessConfig>(
      config.access_state_path,
      [](const fs::path& p, std::vector<json::Refused>* refused) { return AccessConfig::load(p, refused); },
      [&] {
        AccessConfig a;
        // Send and receive groups are chosen separately. A machine list is non-empty only where
        // the environment gave none, so the environment still wins.
        a.set_groups(machine.send_groups.empty() ? config.groups_send : machine.send_groups,
                     machine.recv_groups.empty() ? config.groups_recv : machine.recv_groups);
        // The runtime knows an address only by itself: it names its entry.
        for (const auto& ip : machine.ips) a.add_external_source(ip, ip);
        return a;
      },
      {"access", "loaded persisted access state", log::Level::Warn, "failed to load access state; seeding from env",
       Unreadable::CopyAside});
}

Nicknames load_nicknames(const Config& config) {
  return load_store<Nicknames>(
      config.nicknames_path,
      [](const fs::path& p, std::vector<json::Refused>* refused) { return Nicknames::load(p, refused); },
      [] { return Nicknames{}; },
      {"nicknames", nullptr, log::Level::Warn, "failed to load nicknames; starting empty", Unreadable::CopyAside});
}

Salvos load_salvos(const Config& config) {
  return load_store<Salvos>(
      config.salvos_path, [](const fs::path& p, std::vector<json::Refused>* refused) { return Salvos::load(p, refused); },
      [] { return Salvos{}; },
      {"salvos", nullptr, log::Level::Error, "salvos file unreadable; preserved aside, starting empty", Unreadable::MoveAside});
}

// Nothing is seeded from the configuration: the fallback is an empty list. run() opens one engine
// channel for each entry, so a start that falls back opens none.
Amplifiers load_or_seed_amplifiers(const Config& config) {
  return load_store<Amplifiers>(
      config.amplifiers_path,
      [](const fs::path& p, std::vector<json::Refused>* refused) { return Amplifiers::load(p, refused); },
      [] { return Amplifiers{}; },
      {"amplifiers", "loaded persisted amplifiers", log::Level::Error, "amplifiers file unreadable; preserved aside, starting empty",
       Unreadable::MoveAside});
}

Failovers load_or_seed_failovers(const Config& config) {
  return load_store<Failovers>(
      config.failovers_path,
      [](const fs::path& p, std::vector<json::Refused>* refused) { return Failovers::load(p, refused); },
      [] { return Failovers{}; },
      {"failovers", "loaded persisted failovers", log::Level::Error, "failovers file unreadable; preserved aside, starting empty",
       Unreadable::MoveAside});
}

// An empty result makes run() leave the engine's timing untouched. It comes from an unset path, a
// dangling link or a file that fails to load.
std::optional<FailoverConfig> load_failover_timing(const Config& config) {
  const auto& path = config.failover_config_path;
  if (!path) return std::nullopt;
  const LoadRule rule{"failover_timing", nullptr, log::Level::Error, "failed to load failover timing; using defaults",
                      Unreadable::MoveAside};
  std::optional<FailoverConfig> out;
  if (!note_dangling_link(*path, rule)) {
    if (auto timing = FailoverConfig::load(*path)) {
      out = *timing;
    } else {
      keep_unreadable(*path, timing.error().message(), rule);
    }
  }
  // Runs whether or not the file itself loaded. The callback answers the other way round from a
  // loader: nothing for a copy that reads, the error text for one that does not.
  util::note_kept_copies(*path, rule.store, [](const fs::path& copy, std::vector<json::Refused>*) {
    auto read = FailoverConfig::load(copy);
    return read ? std::nullopt : std::optional<std::string>(read.error().message());
  });
  return out;
}

// Without a path the numbering starts empty and no copies are looked for.
SourceSlots load_source_slots(const Config& config) {
  const auto& path = config.source_slots_path;
  if (!path) return {};
  // The loader says what it finds in lines of its own; the file stays where it is.
  const LoadRule rule{"source_slots", nullptr, log::Level::Warn, nullptr, Unreadable::CopyAside};
  SourceSlots slots;
  if (!note_dangling_link(*path, rule)) {
    SourceSlots::LoadReport report;
    slots = SourceSlots::load(*path, &report);
    // An unreadable file and refused entries are handled apart, and the first wins: refused
    // entries are kept aside only when the file as a whole could be read.
    if (report.unreadable) {
      keep_unreadable(*path, *report.unreadable, rule);
    } else if (!report.refused.empty()) {
      keep_refused(*path, report.refused, rule);
    }
  }
  // Each copy is read with the same strictness about entries: those refused go to the caller's
  // list, while the returned text speaks only of a copy that cannot be read at all.
  util::note_kept_copies(*path, rule.store, [](const fs::path& copy, std::vector<json::Refused>* refused) {
    auto read = SourceSlots::read(copy, refused);
    return read ? std::nullopt : std::optional<std::string>(read.error());
  });
  return slots;
}

}  // namespace vestrel
