// The NDI access configuration store and the NDI SDK configuration file.
#include "access.hpp"

#include <mutex>

#include "log.hpp"
#include "util/atomic_file.hpp"
#include "util/utf8.hpp"

namespace vestrel {

namespace fs = std::filesystem;

std::string AccessError::message() const {
  return (kind == Kind::Io ? "access config io error: " : "access config parse error: ") + text;
}

json::Status json_read(json::Reader& r, ExternalSource& e) {
  return r.record("ExternalSource", e, json::field("name", &ExternalSource::name), json::field("ip", &ExternalSource::ip));
}

json::Status json_read(json::Reader& r, AccessConfig& a) {
  return r.record("AccessConfig", a, json::defaulted("send_groups", &AccessConfig::send_groups),
                  json::defaulted("recv_groups", &AccessConfig::recv_groups),
                  json::defaulted("external_sources", &AccessConfig::external_sources),
                  json::field("discovery_server", &AccessConfig::discovery_server),
                  json::field("discovery_server_backup", &AccessConfig::discovery_server_backup));
}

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

std::expected<AccessConfig, AccessError> AccessConfig::load(const fs::path& path) {
  auto text = util::read_text_file(path);
  if (!text) return std::unexpected(AccessError{AccessError::Kind::Io, text.error()});
  if (!*text) return AccessConfig{};
  auto parsed = json::parse<AccessConfig>(**text);
  if (!parsed) return std::unexpected(AccessError{AccessError::Kind::Parse, parsed.error().to_string()});
  return *parsed;
}

std::expected<void, AccessError> AccessConfig::save(const fs::path& path) const {
  auto st = util::atomic_write(path, json::pretty(to_ordered_json(*this)));
  if (!st) return std::unexpected(AccessError{AccessError::Kind::Io, st.error()});
  return {};
}

void AccessConfig::set_groups(const std::vector<std::string>& send, const std::vector<std::string>& recv) {
  send_groups = access::normalise_groups(send);
  recv_groups = access::normalise_groups(recv);
}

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
  std::erase_if(external_sources, [&](const ExternalSource& e) { return e.name == n; });
  return external_sources.size() != before;
}

namespace {

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += items[i];
  }
  return out;
}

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

// Every merge of the NDI configuration file reads, merges and writes one file: one at a time.
std::mutex& ndi_config_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

nlohmann::json AccessConfig::to_ndi_config_value() const {
  nlohmann::json groups = nlohmann::json::object();
  if (!send_groups.empty()) groups["send"] = join(send_groups);
  if (!recv_groups.empty()) groups["recv"] = join(recv_groups);
  nlohmann::json networks = nlohmann::json::object();
  if (!external_sources.empty()) {
    std::vector<std::string> ips;
    for (const auto& e : external_sources) ips.push_back(e.ip);
    networks["ips"] = join(ips);
  }
  auto servers = set_servers(*this);
  if (!servers.empty()) networks["discovery"] = join(servers);
  nlohmann::json ndi = nlohmann::json::object();
  if (!groups.empty()) ndi["groups"] = std::move(groups);
  if (!networks.empty()) ndi["networks"] = std::move(networks);
  return nlohmann::json{{"ndi", std::move(ndi)}};
}

std::expected<void, AccessError> AccessConfig::write_ndi_config(const fs::path& dir) const {
  auto io = [](std::string text) { return std::unexpected(AccessError{AccessError::Kind::Io, std::move(text)}); };
  std::error_code ec;
  if (!dir.empty()) {
    fs::create_directories(dir, ec);
    if (ec) return io(util::os_error_text(ec.value()));
  }
  fs::path file = dir / "ndi-config.v1.json";
  std::lock_guard lock(ndi_config_mutex());
  nlohmann::json base = nlohmann::json::object();
  auto text = util::read_text_file(file);
  if (!text) return io(text.error());
  if (*text) {
    auto parsed = json::parse<nlohmann::json>(**text);
    if (parsed) {
      base = std::move(*parsed);
    } else {
      // Not ours to lose: keep the unreadable file beside the one we write.
      fs::path aside = util::aside_path(file);
      fs::rename(file, aside, ec);
      log::warn("vestrel", "ndi-config.v1.json is not JSON; preserved aside", {{"error", parsed.error().to_string()}, {"preserved", aside}});
    }
  }
  nlohmann::json merged = access::deep_merge(std::move(base), to_ndi_config_value());
  // An emptied list no longer applies: drop what an earlier write generated for it.
  if (merged.is_object()) {
    auto ndi = merged.find("ndi");
    if (ndi != merged.end() && ndi->is_object()) {
      auto drop = [&](const char* section, const char* member, bool empty) {
        auto sec = ndi->find(section);
        if (empty && sec != ndi->end() && sec->is_object()) sec->erase(member);
      };
      drop("groups", "send", send_groups.empty());
      drop("groups", "recv", recv_groups.empty());
      drop("networks", "ips", external_sources.empty());
      drop("networks", "discovery", set_servers(*this).empty());
    }
  }
  auto st = util::atomic_write(file, json::pretty(merged), "tmp", {.create_parent = false, .sync = true, .mode = 0644});
  if (!st) return io(st.error());
  return {};
}

}  // namespace vestrel

namespace vestrel::access {

std::vector<std::string> normalise_groups(const std::vector<std::string>& groups) {
  std::vector<std::string> out;
  for (const auto& g : groups) {
    std::string t(util::trim(g));
    if (t.empty()) continue;
    if (std::find(out.begin(), out.end(), t) != out.end()) continue;
    out.push_back(std::move(t));
  }
  return out;
}

nlohmann::json external_sources_to_json(const std::vector<ExternalSource>& list) {
  auto arr = nlohmann::json::array();
  for (const auto& e : list) arr.push_back({{"ip", e.ip}, {"name", e.name}});
  return arr;
}

nlohmann::json config_to_json(const AccessConfig& a) {
  nlohmann::json o;
  o["send_groups"] = a.send_groups;
  o["recv_groups"] = a.recv_groups;
  o["external_sources"] = external_sources_to_json(a.external_sources);
  if (a.discovery_server) o["discovery_server"] = *a.discovery_server;
  if (a.discovery_server_backup) o["discovery_server_backup"] = *a.discovery_server_backup;
  return o;
}

nlohmann::json deep_merge(nlohmann::json base, nlohmann::json overlay) {
  if (!base.is_object() || !overlay.is_object()) return overlay;
  for (auto& [key, value] : overlay.items()) {
    auto it = base.find(key);
    if (it != base.end()) {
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
