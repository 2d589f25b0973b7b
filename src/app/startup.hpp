// Start-up loading of the stores: each comes from its file, a seed from the environment, or
// empty; an unreadable file is never silently lost.
#pragma once
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "network/access.hpp"
#include "router/amplifiers.hpp"
#include "auth/state.hpp"
#include "config/config.hpp"
#include "router/destinations.hpp"
#include "router/nicknames.hpp"
#include "router/salvos.hpp"
#include "config/settings.hpp"
#include "control/source_slots.hpp"
#include "router/source_failover.hpp"

namespace vestrel {

// The NDI settings that a first start (no access store yet) takes from the machine's
// "ndi-config.v1.json", where other NDI tools put them: the groups and external addresses seed
// the access store, the discovery servers the settings when those are new too. The
// environment's NDI_GROUPS_SEND, NDI_GROUPS_RECV, NDI_DISCOVERY_SERVER and
// NDI_DISCOVERY_SERVER_BACKUP win where set; what is left empty is not taken.
struct MachineNdiSeed {
  std::vector<std::string> send_groups;
  std::vector<std::string> recv_groups;
  std::vector<std::string> ips;
  std::string discovery_server;
  std::string discovery_server_backup;
};
// Logs one INFO line naming what it takes when it takes anything.
MachineNdiSeed machine_ndi_seed(const Config& config);

Destinations load_or_seed_destinations(const Config& config);
// Below these, the session secret (in users_file mode) and the API token get a WARN at start-up.
inline constexpr std::size_t kMinSessionSecretBytes = 32;
inline constexpr std::size_t kMinApiTokenChars = 16;
// The error is "users file {path}: {read error}".
std::expected<std::shared_ptr<auth::AuthState>, std::string> build_auth(const Config& config);
Settings load_or_seed_settings(const Config& config, const MachineNdiSeed& machine = {});
AccessConfig load_or_seed_access(const Config& config, const MachineNdiSeed& machine = {});
Nicknames load_nicknames(const Config& config);
Salvos load_salvos(const Config& config);
Amplifiers load_or_seed_amplifiers(const Config& config);
Failovers load_or_seed_failovers(const Config& config);
// The failover timing from its file (the defaults when the file is missing); nothing when no
// path is configured or the file cannot be read, which is then moved aside like the other
// stores' files, before anything can write the path again.
std::optional<FailoverConfig> load_failover_timing(const Config& config);
// The source numbering from its file (empty without a path or a readable file). Entries it
// cannot take leave their slots free; the file is never rewritten here.
SourceSlots load_source_slots(const Config& config);

}  // namespace vestrel
