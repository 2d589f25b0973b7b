// The NDI access configuration: the groups of the box's senders and finder, the external
// source addresses, the discovery servers, and its store file.
#pragma once
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/json.hpp"

namespace vestrel {
namespace ndi {
struct FinderAccess;
}

struct ExternalSource {
  std::string name;
  std::string ip;
  bool operator==(const ExternalSource&) const = default;
};

struct AccessError {
  enum class Kind { Io, Parse };
  Kind kind = Kind::Io;
  std::string text;
  // "access config io error: ..." or "access config parse error: ...".
  std::string message() const;
};

struct AccessConfig {
  std::vector<std::string> send_groups;
  std::vector<std::string> recv_groups;
  std::vector<ExternalSource> external_sources;
  std::optional<std::string> discovery_server;
  std::optional<std::string> discovery_server_backup;
  bool operator==(const AccessConfig&) const = default;

  // A group, an external source or an address over the length limit is left out (an address:
  // unset), and so is a group or external source the API refuses (a control character; a
  // comma in a group or an address); each is noted in `refused` when given.
  static std::expected<AccessConfig, AccessError> load(const std::filesystem::path& path,
                                                       std::vector<json::Refused>* refused = nullptr);
  std::expected<void, AccessError> save(const std::filesystem::path& path) const;

  // Both lists replaced by their normalised copies.
  void set_groups(const std::vector<std::string>& send, const std::vector<std::string>& recv);
  // True when appended, false when an entry of that (trimmed) name got the new address.
  bool add_external_source(std::string_view name, std::string_view ip);
  // True when at least one entry of that (trimmed) name was removed.
  bool remove_external_source(std::string_view name);
  // What the engine's finder takes from it.
  ndi::FinderAccess finder_access() const;
};

json::Status json_read(json::Reader& r, ExternalSource& e);
json::Status json_read(json::Reader& r, AccessConfig& a);
// The record written directly, in declared order (file form).
nlohmann::ordered_json to_ordered_json(const AccessConfig& a);

}  // namespace vestrel

namespace vestrel::access {

// Trimmed, empty items dropped, repeats dropped (first kept), order kept.
std::vector<std::string> normalise_groups(const std::vector<std::string>& groups);
// Generic value form (sorted keys).
nlohmann::json config_to_json(const AccessConfig& a);
nlohmann::json external_sources_to_json(const std::vector<ExternalSource>& list);
// Objects merge member by member; anything else is replaced by the overlay.
nlohmann::json deep_merge(nlohmann::json base, nlohmann::json overlay);

}  // namespace vestrel::access
