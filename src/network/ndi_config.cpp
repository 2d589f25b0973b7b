// The NDI SDK's configuration file, "ndi-config.v1.json": the members generated from the access
// configuration merged into whatever else the file holds.
#include "network/ndi_config.hpp"

#include <mutex>

#include "config/config.hpp"
#include "util/atomic_file.hpp"
#include "util/log.hpp"
#include "util/store_faults.hpp"
#include "util/text.hpp"

namespace vestrel {

namespace fs = std::filesystem;

namespace {

std::string join(const std::vector<std::string>& items) { return util::join(items, ","); }

constexpr const char* kFileName = "ndi-config.v1.json";
// Its name among the stores in /healthz.
constexpr std::string_view kStore = "ndi_config";

std::vector<std::string> set_servers(const AccessConfig& a) {
  std::vector<std::string> out;
  for (const auto* s : {&a.discovery_server, &a.discovery_server_backup}) {
    if (*s) {
      std::string t(util::trim(**s));
      if (!t.empty()) out.push_back(std::move(t));
    }
  }
  return out;
}

// The items of a comma list once each, in first order.
std::vector<std::string> distinct_items(std::string_view list) { return access::normalise_groups(config::split_csv(list)); }

// What the parsed file means; nothing when a generated member is there but is not text.
std::optional<NdiConfigMeaning> meaning_of(const nlohmann::json& file) {
  NdiConfigMeaning m;
  if (!file.is_object()) return std::nullopt;
  auto ndi = file.find("ndi");
  if (ndi == file.end()) return m;
  if (!ndi->is_object()) return std::nullopt;
  auto take = [&](const char* section, const char* member, std::vector<std::string>& out, bool once) {
    auto sec = ndi->find(section);
    if (sec == ndi->end()) return true;
    if (!sec->is_object()) return false;
    auto value = sec->find(member);
    if (value == sec->end()) return true;
    if (!value->is_string()) return false;
    const auto& text = value->get_ref<const std::string&>();
    out = once ? distinct_items(text) : config::split_csv(text);
    return true;
  };
  if (!take("groups", "send", m.send_groups, true) || !take("groups", "recv", m.recv_groups, true) ||
      !take("networks", "ips", m.ips, true) || !take("networks", "discovery", m.discovery, false))
    return std::nullopt;
  return m;
}

// Every merge of the NDI configuration file reads, merges and writes one file: one at a time.
std::mutex& ndi_config_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

nlohmann::json ndi_config_value(const AccessConfig& a) {
  nlohmann::json groups = nlohmann::json::object();
  if (!a.send_groups.empty()) groups["send"] = join(a.send_groups);
  if (!a.recv_groups.empty()) groups["recv"] = join(a.recv_groups);
  nlohmann::json networks = nlohmann::json::object();
  if (!a.external_sources.empty()) {
    std::vector<std::string> ips;
    for (const auto& e : a.external_sources) ips.push_back(e.ip);
    networks["ips"] = join(ips);
  }
  auto servers = set_servers(a);
  if (!servers.empty()) networks["discovery"] = join(servers);
  nlohmann::json ndi = nlohmann::json::object();
  if (!groups.empty()) ndi["groups"] = std::move(groups);
  if (!networks.empty()) ndi["networks"] = std::move(networks);
  return nlohmann::json{{"ndi", std::move(ndi)}};
}

std::expected<void, AccessError> write_ndi_config(const AccessConfig& a, const fs::path& dir) {
  auto io = [](std::string text) { return std::unexpected(AccessError{AccessError::Kind::Io, std::move(text)}); };
  std::error_code ec;
  if (!dir.empty()) {
    fs::create_directories(dir, ec);
    if (ec) return io(util::os_error_text(ec.value()));
  }
  fs::path file = dir / kFileName;
  std::lock_guard lock(ndi_config_mutex());
  nlohmann::json base = nlohmann::json::object();
  auto text = util::read_text_file(file);
  if (!text) return io(text.error());
  if (*text) {
    auto parsed = json::parse<nlohmann::json>(**text);
    if (parsed) {
      // Settings other tools made stay as they were written while they mean what the box would write.
      if (meaning_of(*parsed) == ndi_config_meaning(a)) return {};
      base = std::move(*parsed);
    } else {
      // Not ours to lose: keep the unreadable file beside the one we write, or write nothing.
      fs::path aside = util::free_aside_path(file);
      fs::rename(file, aside, ec);
      if (ec) return io("ndi-config.v1.json is not JSON and could not be kept aside: " + util::os_error_text(ec.value()));
      log::warn("vestrel", "ndi-config.v1.json is not JSON; preserved aside", {{"error", parsed.error().to_string()}, {"preserved", aside}});
      util::note_store_fault({.store = std::string(kStore),
                              .path = file.string(),
                              .set_aside = true,
                              .kept = aside.string(),
                              .error = parsed.error().to_string()});
    }
  }
  nlohmann::json merged = access::deep_merge(std::move(base), ndi_config_value(a));
  // An emptied list no longer applies: drop what an earlier write generated for it.
  if (merged.is_object()) {
    auto ndi = merged.find("ndi");
    if (ndi != merged.end() && ndi->is_object()) {
      auto drop = [&](const char* section, const char* member, bool empty) {
        auto sec = ndi->find(section);
        if (empty && sec != ndi->end() && sec->is_object()) sec->erase(member);
      };
      drop("groups", "send", a.send_groups.empty());
      drop("groups", "recv", a.recv_groups.empty());
      drop("networks", "ips", a.external_sources.empty());
      drop("networks", "discovery", set_servers(a).empty());
    }
  }
  auto st = util::atomic_write(file, json::pretty(merged), "tmp", {.create_parent = false, .sync = true, .mode = 0644});
  if (!st) return io(st.error());
  return {};
}

NdiConfigMeaning ndi_config_meaning(const AccessConfig& a) {
  NdiConfigMeaning m;
  m.send_groups = distinct_items(join(a.send_groups));
  m.recv_groups = distinct_items(join(a.recv_groups));
  std::vector<std::string> ips;
  for (const auto& e : a.external_sources) ips.push_back(e.ip);
  m.ips = distinct_items(join(ips));
  m.discovery = set_servers(a);
  return m;
}

void note_ndi_config_copies(const fs::path& dir) {
  util::note_kept_copies(dir / kFileName, kStore, [](const fs::path& copy, std::vector<json::Refused>*) {
    auto text = util::read_text_file(copy);
    if (!text) return std::optional<std::string>(text.error());
    if (!*text) return std::optional<std::string>("no such file");
    auto parsed = json::parse<nlohmann::json>(**text);
    return parsed ? std::nullopt : std::optional<std::string>(parsed.error().to_string());
  });
}

std::optional<NdiConfigMeaning> read_ndi_config_meaning(const fs::path& dir) {
  auto text = util::read_text_file(dir / kFileName);
  if (!text || !*text) return std::nullopt;
  auto parsed = json::parse<nlohmann::json>(**text);
  if (!parsed) return std::nullopt;
  return meaning_of(*parsed);
}

}  // namespace vestrel
