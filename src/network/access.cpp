// The NDI access configuration store.
#include "network/access.hpp"

#include <string_view>
#include <unordered_set>

#include "ndi/backend.hpp"
#include "util/log.hpp"
#include "util/atomic_file.hpp"
#include "util/store_faults.hpp"
#include "util/text_limit.hpp"
#include "util/text.hpp"

namespace vestrel {

namespace fs = std::filesystem;

// Reads, edits and writes the access configuration: the groups to send and receive in, the
// external sources and the discovery servers. Loading parses the file and then drops entries with
// a faulty name or address, listing them for the caller instead of failing. The edit methods
// change only the object in memory, so a save must follow to keep the change. The free functions
// below trim group lists, turn the configuration into JSON and merge one JSON tree into another.
std::string AccessError::message() const {
  return (kind == Kind::Io ? "access config io error: " : "access config parse error: ") + text;
}

json::Status json_read(json::Reader& r, ExternalSource& e) {
  return r.record("ExternalSource", e, json::field("name", &ExternalSource::name), json::field("ip", &ExternalSource::ip));
}

json::Status json_read(json::Reader& r, AccessConfig& a) {
  return r.record("AccessConfig", a, json::field_with("send_groups", &AccessConfig::send_groups, false, json::EntryList{}),
                  json::field_with("recv_groups", &AccessConfig::recv_groups, false, json::EntryList{}),
                  json::field_with("external_sources", &AccessConfig::external_sources, false, json::EntryList{}),
                  json::field_with("discovery_server", &AccessConfig::discovery_server, false, json::EntryRead{}),
                  json::field_with("discovery_server_backup", &AccessConfig::discovery_server_backup, false,
                                   json::EntryRead{}));
}

// The ordered type writes keys in the order they are set here, which keeps the saved file's layout
// steady. A discovery server that is not set leaves its key out instead of writing null.
nlohmann::ordered_json to_ordered_json(const AccessConfig& a) {
  nlohmann::ordered_json o;
  o["send_groups"] = a.send_groups;
  o["recv_groups"] = a.recv_groups;
  auto ext = nlohmann::ordered_json::array();
  for (const auto& e : a.external_sources) {
    nlohmann::ordered_json item;
    item["name"] = e.name;
    item["ip"] = e.ip;
    ext.push_back(std::move(item));
  }
  o["external_sources"] = std::move(ext);
  if (a.discovery_server) o["discovery_server"] = *a.discovery_server;
  if (a.discovery_server_backup) o["discovery_server_backup"] = *a.discovery_server_backup;
  return o;
}

std::expected<AccessConfig, AccessError> AccessConfig::load(const fs::path& path, std::vector<json::Refused>* refused) {
  auto text = util::read_text_file(path);
  if (!text) return std::unexpected(AccessError{AccessError::Kind::Io, text.error()});
  // A read that succeeds without any text gives the default configuration, not an error.
  if (!*text) return AccessConfig{};
  auto parsed = json::parse<AccessConfig>(**text, {.refused = refused});
  if (!parsed) return std::unexpected(AccessError{AccessError::Kind::Parse, parsed.error().to_string()});
  // What the API refuses stays out, item by item: groups and addresses go into the
  // comma-separated lists of ndi-config.v1.json, where a comma would split one in two.
  auto keep = [&](auto& list, std::string_view member, auto&& fault_of, auto&& name_of) {
    // Taken before the loop, which adds refusals to the same list. The positions are needed
    // because an index in the parsed list need not be the entry's place in the file once the
    // parser has refused some.
    const auto at = util::kept_positions(refused, member, list.size());
    std::remove_reference_t<decltype(list)> kept;
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (auto fault = fault_of(list[i])) {
        util::refuse_entry(refused, at[i], name_of(list[i]), *fault);
      } else {
        kept.push_back(std::move(list[i]));
      }
    }
    // The entries that passed keep their order.
    list = std::move(kept);
  };
  auto group_fault = [](const std::string& g) { return util::name_fault(g, true); };
  auto group_name = [](const std::string& g) -> std::string_view { return g; };
  keep(parsed->send_groups, "send_groups", group_fault, group_name);
  keep(parsed->recv_groups, "recv_groups", group_fault, group_name);
  // Either a bad name or a bad address refuses the whole source, and it is reported under its
  // name.
  keep(
      parsed->external_sources, "external_sources",
      [](const ExternalSource& e) { return util::names_fault({{"name", e.name}, {"ip", e.ip, true}}); },
      [](const ExternalSource& e) -> std::string_view { return e.name; });
  return *parsed;
}

std::expected<void, AccessError> AccessConfig::save(const fs::path& path) const {
  auto st = util::atomic_write(path, json::pretty(to_ordered_json(*this)));
  if (!st) return std::unexpected(AccessError{AccessError::Kind::Io, st.error()});
  return {};
}

// Replaces both lists whole; an empty argument clears its list.
void AccessConfig::set_groups(const std::vector<std::string>& send, const std::vector<std::string>& recv) {
  send_groups = access::normalise_groups(send);
  recv_groups = access::normalise_groups(recv);
}

// Adds a source, or gives a known one its new address. True means added, false means updated.
// Names are compared exactly after trimming, so " Cam " updates "Cam" but "cam" is a new source.
bool AccessConfig::add_external_source(std::string_view name, std::string_view ip) {
  std::string n(util::trim(name));
  std::string a(util::trim(ip));
  for (auto& e : external_sources) {
    if (e.name == n) {
      e.ip = a;
      return false;
    }
  }
  external_sources.push_back({n, a});
  return true;
}

bool AccessConfig::remove_external_source(std::string_view name) {
  std::string n(util::trim(name));
  auto before = external_sources.size();
  // Removes every entry of that name, as a loaded file may hold more than one.
  std::erase_if(external_sources, [&](const ExternalSource& e) { return e.name == n; });
  return external_sources.size() != before;
}

// Hands over the receive groups and the bare addresses, in list order; source names and send
// groups play no part in finding.
ndi::FinderAccess AccessConfig::finder_access() const {
  ndi::FinderAccess out{recv_groups, {}};
  out.external_ips.reserve(external_sources.size());
  for (const auto& e : external_sources) out.external_ips.push_back(e.ip);
  return out;
}

}  // namespace vestrel

namespace vestrel::access {

// Trims each group, drops blanks and keeps the first of equal ones in order: {" a ", "b", "a", ""}
// gives {"a", "b"}. Case counts.
std::vector<std::string> normalise_groups(const std::vector<std::string>& groups) {
  std::vector<std::string> out;
  // Reserved whole, so that the kept texts never move and the set may look at them: each
  // group is looked up once, whatever the length of the list.
  out.reserve(groups.size());
  std::unordered_set<std::string_view> kept;
  kept.reserve(groups.size());
  for (const auto& g : groups) {
    const std::string_view t = util::trim(g);
    if (t.empty() || kept.contains(t)) continue;
    // The set views the string stored in `out`, which the return hands on only after the last
    // lookup.
    kept.insert(out.emplace_back(t));
  }
  return out;
}

nlohmann::json external_sources_to_json(const std::vector<ExternalSource>& list) {
  auto arr = nlohmann::json::array();
  for (const auto& e : list) arr.push_back({{"ip", e.ip}, {"name", e.name}});
  return arr;
}

// Same members as the saved form, but this JSON type sorts its keys, so the order differs from the
// file's.
nlohmann::json config_to_json(const AccessConfig& a) {
  nlohmann::json o;
  o["send_groups"] = a.send_groups;
  o["recv_groups"] = a.recv_groups;
  o["external_sources"] = external_sources_to_json(a.external_sources);
  if (a.discovery_server) o["discovery_server"] = *a.discovery_server;
  if (a.discovery_server_backup) o["discovery_server_backup"] = *a.discovery_server_backup;
  return o;
}

// Lays `overlay` over `base`, going deeper only where both sides are objects. {"a": {"x": 1, "y":
// 2}} with {"a": {"y": 3}} gives {"a": {"x": 1, "y": 3}}. Anything else is replaced whole: arrays
// are not joined, and a null in the overlay is stored as null, not taken as a removal.
nlohmann::json deep_merge(nlohmann::json base, nlohmann::json overlay) {
  if (!base.is_object() || !overlay.is_object()) return overlay;
  for (auto& [key, value] : overlay.items()) {
    auto it = base.find(key);
    if (it != base.end()) {
      // The old value is moved out before its entry is erased, so the subtree passes into the
      // recursion without a copy.
      nlohmann::json old = std::move(*it);
      base.erase(it);
      base[key] = deep_merge(std::move(old), std::move(value));
    } else {
      base[key] = std::move(value);
    }
  }
  return base;
}

}  // namespace vestrel::access
