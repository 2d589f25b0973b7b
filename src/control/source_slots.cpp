// Source slots: the id rule, the file reader and the serialised, flushed saves.
#include "control/source_slots.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <system_error>

#include "util/log.hpp"
#include "util/atomic_file.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace vestrel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "vestrel::source_slots";

struct Wire {
  std::vector<std::string> ids;
};

json::Status read_wire(json::Reader& r, Wire& w) { return r.record("SourceSlots", w, json::field("ids", &Wire::ids)); }

// Everything the saves of this process share: one save at a time, the list each path last
// received, and the unreadable files that must be kept aside before they are replaced.
struct SaveState {
  std::mutex mutex;
  std::map<fs::path, std::vector<std::string>> last_written;
  std::set<fs::path> keep_aside;
  std::atomic<std::uint64_t> seq{0};  // temporary names of the slots file alone
};

SaveState& save_state() {
  static SaveState s;
  return s;
}

bool is_proper_prefix(const std::vector<std::string>& shorter, const std::vector<std::string>& longer) {
  return shorter.size() < longer.size() && std::equal(shorter.begin(), shorter.end(), longer.begin());
}

// Copies the unreadable file aside; when it cannot be read (permissions, a folder in its place)
// it is renamed aside instead, so the save never destroys it.
std::expected<void, std::string> set_aside(const fs::path& path) {
  if (!util::is_present(path)) return {};
  const fs::path aside = util::free_aside_path(path);
  std::error_code ec;
  fs::copy_file(path, aside, fs::copy_options::none, ec);
  if (!ec) return {};
  ec.clear();
  fs::rename(path, aside, ec);
  if (ec) return std::unexpected(util::os_error_text(ec.value()));
  return {};
}

}  // namespace

std::string source_id(std::string_view ndi_name) { return util::uuid_v5_dns(ndi_name); }

SourceSlots::SourceSlots(std::vector<std::string> ids) : ids_(std::move(ids)) { reindex(); }

void SourceSlots::reindex() {
  index_.clear();
  index_.reserve(ids_.size());
  for (std::size_t i = 0; i < ids_.size(); ++i) index_.try_emplace(ids_[i], i);
}

std::optional<std::size_t> SourceSlots::position(std::string_view id) const {
  auto it = index_.find(id);
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

std::pair<std::size_t, bool> SourceSlots::append(std::string_view id) {
  if (auto p = position(id)) return {*p, false};
  ids_.emplace_back(id);
  index_.emplace(ids_.back(), ids_.size() - 1);
  return {ids_.size() - 1, true};
}

void SourceSlots::replace(std::vector<std::string> ids) {
  ids_ = std::move(ids);
  reindex();
}

nlohmann::ordered_json SourceSlots::to_json() const {
  nlohmann::ordered_json o;
  o["ids"] = nlohmann::ordered_json::array();
  for (const auto& id : ids_) o["ids"].push_back(id);
  return o;
}

json::Status json_read(json::Reader& r, SourceSlots& out) {
  Wire w;
  if (auto st = read_wire(r, w); !st) return st;
  out.replace(std::move(w.ids));
  return {};
}

SourceSlots SourceSlots::load(const fs::path& path) {
  auto text = util::read_file(path);
  std::optional<std::string> read_error;
  if (!text) {
    if (!util::is_present(path)) return {};
    read_error = text.error();
  } else if (!util::is_valid_utf8(*text)) {
    read_error = "stream did not contain valid UTF-8";
  }
  auto remember = [&] {
    auto& s = save_state();
    std::lock_guard lock(s.mutex);
    s.keep_aside.insert(path);
  };
  if (read_error) {
    log::warn(kTarget, "source-slots read failed; starting empty", {{"error", *read_error}});
    remember();
    return {};
  }
  auto parsed = json::parse<SourceSlots>(*text);
  if (!parsed) {
    log::warn(kTarget, "source-slots parse failed; starting empty", {{"error", parsed.error().to_string()}});
    remember();
    return {};
  }
  return std::move(*parsed);
}

std::expected<void, std::string> SourceSlots::save(const SourceSlots& slots, const fs::path& path) {
  auto& s = save_state();
  std::lock_guard lock(s.mutex);
  if (auto it = s.last_written.find(path); it != s.last_written.end() && is_proper_prefix(slots.ids_, it->second)) {
    return {};
  }
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(util::os_error_text(ec.value()));
  }
  if (s.keep_aside.contains(path)) {
    if (auto st = set_aside(path); !st) return st;
    s.keep_aside.erase(path);
  }
  const std::string text = json::pretty(slots.to_json());
  auto temp = util::temp_path(path, "tmp", s.seq);
  if (auto st = util::atomic_write_via(path, temp, text); !st) return st;
  s.last_written[path] = slots.ids_;
  return {};
}

std::pair<std::vector<std::size_t>, std::size_t> append_ids(util::RwLocked<SourceSlots>& slots,
                                                            const std::vector<std::string>& ids,
                                                            const std::optional<std::filesystem::path>& path,
                                                            std::string_view log_target, std::string_view failed) {
  std::vector<std::size_t> at(ids.size());
  std::size_t count = 0;
  std::optional<SourceSlots> to_save;
  slots.write([&](SourceSlots& list) {
    bool appended = false;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      auto [slot, added] = list.append(ids[i]);
      at[i] = slot;
      appended = appended || added;
    }
    count = list.size();
    if (appended && path) to_save = list;
  });
  if (to_save) {
    if (auto st = SourceSlots::save(*to_save, *path); !st) log::warn(log_target, failed, {{"error", st.error()}});
  }
  return {std::move(at), count};
}

std::pair<std::vector<std::size_t>, std::size_t> known_ids(const util::RwLocked<SourceSlots>& slots,
                                                           const std::vector<std::string>& ids, std::size_t none) {
  std::vector<std::size_t> at(ids.size());
  std::size_t count = 0;
  slots.read([&](const SourceSlots& list) {
    for (std::size_t i = 0; i < ids.size(); ++i) at[i] = list.position(ids[i]).value_or(none);
    count = list.size();
  });
  return {std::move(at), count};
}

}  // namespace vestrel
