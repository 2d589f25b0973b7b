// Source slots: the id rule, the file reader and the serialised, flushed saves.
#include "control/source_slots.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <system_error>

#include "util/log.hpp"
#include "util/atomic_file.hpp"
#include "util/store_faults.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace vestrel {

namespace fs = std::filesystem;

namespace {

// Keeps an ordered list of ids whose positions serve as slot numbers, and stores it as JSON on
// disk. Reading goes from file text through the JSON reader into a plain wire list, then into the
// list and its lookup index. Loading and saving meet in one process-wide state: a load that finds
// damage marks the path, and the next save of that path puts the old file aside before writing.
// Appending changes the shared list under its lock, then saves a copy and tells the listener after
// the lock is released.
constexpr std::string_view kTarget = "vestrel::source_slots";

struct Wire {
  std::vector<std::string> ids;
};

// The positions are the data: an id that cannot be taken stays as a free slot.
struct SlotIds {
  json::Status operator()(json::Reader& r, std::vector<std::string>& ids) const {
    ids.clear();
    return r.array("a sequence", [&](json::Reader& rr) -> json::Status {
      std::string id;
      // An error here ends the whole read, whereas a refused id only pushes an empty string. The
      // later ids therefore keep their positions: with the second of three refused, the result is
      // "a", "", "c".
      auto taken = rr.positional_entry([&](json::Reader& e) { return e.read(id); });
      if (!taken) return std::unexpected(taken.error());
      ids.push_back(*taken ? std::move(id) : std::string());
      return {};
    });
  }
};

json::Status read_wire(json::Reader& r, Wire& w) {
  return r.record("SourceSlots", w, json::field_with("ids", &Wire::ids, true, SlotIds{}));
}

// Everything the saves of this process share: one save at a time, the list each path last
// received, and the damaged files that must be kept aside before they are replaced.
struct SaveState {
  // Guards both maps below and is held through the file work of a save, so a load that has to mark
  // a path waits for a running save.
  std::mutex mutex;
  std::map<fs::path, std::vector<std::string>> last_written;
  std::map<fs::path, util::CopyKind> keep_aside;
  std::atomic<std::uint64_t> seq{0};  // temporary names of the slots file alone
};

SaveState& save_state() {
  static SaveState s;
  return s;
}

// Equal lists give false because the size test is strict. That test also keeps std::equal from
// running past the end of the longer list.
bool is_proper_prefix(const std::vector<std::string>& shorter, const std::vector<std::string>& longer) {
  return shorter.size() < longer.size() && std::equal(shorter.begin(), shorter.end(), longer.begin());
}

// Copies the damaged file aside (not again when start-up kept it already); when it cannot be
// read (permissions, a folder in its place) it is renamed aside instead, so the save never
// destroys it.
std::expected<void, std::string> set_aside(const fs::path& path, util::CopyKind kind) {
  if (!util::is_present(path)) return {};
  if (util::keep_copy(path, kind)) return {};
  std::error_code ec;
  // Renaming needs no read access to the content, so it can still work where the copy failed. An
  // error from here stops the save before the old file is touched.
  fs::rename(path, util::free_aside_path(path, util::copy_extension(kind)), ec);
  if (ec) return std::unexpected(util::os_error_text(ec.value()));
  return {};
}

}  // namespace

// The id is derived from the name alone, so the same name gives the same id in every run and finds
// its saved slot again.
std::string source_id(std::string_view ndi_name) { return util::uuid_v5_dns(ndi_name); }

SourceSlots::SourceSlots(std::vector<std::string> ids) : ids_(std::move(ids)) { reindex(); }

// Must run after any wholesale change of ids_. Free slots stay out of the index, and try_emplace
// lets the first of two equal ids win: "a", "", "a" maps "a" to 0.
void SourceSlots::reindex() {
  index_.clear();
  index_.reserve(ids_.size());
  for (std::size_t i = 0; i < ids_.size(); ++i) {
    if (!ids_[i].empty()) index_.try_emplace(ids_[i], i);
  }
}

std::optional<std::size_t> SourceSlots::position(std::string_view id) const {
  if (id.empty()) return std::nullopt;
  auto it = index_.find(id);
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

// Returns the slot and whether it is new. A known id keeps its old slot; a new one goes at the end
// and never fills a free slot, so existing positions don't move.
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

// The target is replaced only once the whole record has been read, so a failed read leaves it as
// it was.
json::Status json_read(json::Reader& r, SourceSlots& out) {
  Wire w;
  if (auto st = read_wire(r, w); !st) return st;
  out.replace(std::move(w.ids));
  return {};
}

namespace {

// Why the file could not be read at all, kept apart from a parse failure for its own line.
struct ReadFailure {
  bool parse = false;
  std::string error;
};

std::expected<SourceSlots, ReadFailure> read_file_slots(const fs::path& path, std::vector<json::Refused>* refused) {
  auto text = util::read_file(path);
  if (!text) return std::unexpected(ReadFailure{false, text.error()});
  if (!util::is_valid_utf8(*text)) return std::unexpected(ReadFailure{false, "stream did not contain valid UTF-8"});
  // The caller's vector may already hold entries, and only those added by this parse are to be
  // renamed.
  const std::size_t before = refused ? refused->size() : 0;
  auto parsed = json::parse<SourceSlots>(*text, {.refused = refused});
  if (!parsed) return std::unexpected(ReadFailure{true, parsed.error().to_string()});
  // An id is named by the slot it leaves free.
  for (std::size_t i = before; refused && i < refused->size(); ++i) {
    auto& r = (*refused)[i];
    // Takes the text between the last "[" and the closing "]": for an entry "ids[3]", open is 3
    // and the length is 6 - 3 - 2 = 1, which gives "slot 3".
    if (auto open = r.entry.rfind('['); open != std::string::npos && r.entry.back() == ']')
      r.name = "slot " + r.entry.substr(open + 1, r.entry.size() - open - 2);
  }
  return std::move(*parsed);
}

}  // namespace

std::expected<SourceSlots, std::string> SourceSlots::read(const fs::path& path, std::vector<json::Refused>* refused) {
  auto slots = read_file_slots(path, refused);
  if (!slots) return std::unexpected(slots.error().error);
  return std::move(*slots);
}

SourceSlots SourceSlots::load(const fs::path& path, LoadReport* report) {
  std::vector<json::Refused> refused;
  auto slots = read_file_slots(path, &refused);
  // An absent file is a normal first start: the list is empty, with no warning, report or mark. A
  // parse failure skips this test, since the file was there to be read.
  if (!slots && !slots.error().parse && !util::is_present(path)) return {};
  auto remember = [&](util::CopyKind kind) {
    auto& s = save_state();
    std::lock_guard lock(s.mutex);
    s.keep_aside.insert_or_assign(path, kind);
  };
  if (!slots) {
    const auto& failure = slots.error();
    log::warn(kTarget, failure.parse ? "source-slots parse failed; starting empty" : "source-slots read failed; starting empty",
              {{"error", failure.error}});
    remember(util::CopyKind::Corrupt);
    if (report) report->unreadable = failure.error;
    return {};
  }
  if (!refused.empty()) {
    // The list is usable, but its refused ids are now empty strings and the next save would write
    // them that way, so the original is marked to be kept.
    remember(util::CopyKind::Refused);
    if (report) report->refused = std::move(refused);
  }
  return std::move(*slots);
}

std::expected<void, std::string> SourceSlots::save(const SourceSlots& slots, const fs::path& path) {
  auto& s = save_state();
  std::lock_guard lock(s.mutex);
  // Callers copy the list under its own lock and save later, so an older copy can arrive last. If
  // "a", "b", "c" was written and "a", "b" comes now, it is dropped as success; an equal or
  // differing list is written.
  if (auto it = s.last_written.find(path); it != s.last_written.end() && is_proper_prefix(slots.ids_, it->second)) {
    return {};
  }
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(util::os_error_text(ec.value()));
  }
  if (auto aside = s.keep_aside.find(path); aside != s.keep_aside.end()) {
    if (auto st = set_aside(path, aside->second); !st) return st;
    // The mark goes only after the old file is dealt with, so a failed attempt is repeated by the
    // next save.
    s.keep_aside.erase(aside);
  }
  const std::string text = json::pretty(slots.to_json());
  auto temp = util::temp_path(path, "tmp", s.seq);
  if (auto st = util::atomic_write_via(path, temp, text); !st) return st;
  // Recorded only after a successful write; otherwise a failed longer list would make later
  // shorter ones be skipped.
  s.last_written[path] = slots.ids_;
  return {};
}

namespace {
struct AppendListeners {
  std::mutex mutex;
  // Keyed by the address of the list, with one listener for each: registering again replaces it,
  // and an empty function removes it.
  std::map<const void*, std::function<void()>> told;
};
AppendListeners& append_listeners() {
  static AppendListeners l;
  return l;
}
}  // namespace

void on_slots_appended(const util::RwLocked<SourceSlots>& slots, std::function<void()> told) {
  AppendListeners& l = append_listeners();
  std::lock_guard lock(l.mutex);
  if (told) {
    l.told.insert_or_assign(&slots, std::move(told));
  } else {
    l.told.erase(&slots);
  }
}

std::pair<std::vector<std::size_t>, std::size_t> append_ids(util::RwLocked<SourceSlots>& slots,
                                                            const std::vector<std::string>& ids,
                                                            const std::optional<std::filesystem::path>& path,
                                                            std::string_view log_target, std::string_view failed) {
  // Filled in the order of the input, so at[i] belongs to ids[i]. Passing "x", "x" to a list of
  // two gives slots 2, 2 and a count of 3.
  std::vector<std::size_t> at(ids.size());
  std::size_t count = 0;
  std::optional<SourceSlots> to_save;
  bool any_new = false;
  slots.write([&](SourceSlots& list) {
    bool appended = false;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      auto [slot, added] = list.append(ids[i]);
      at[i] = slot;
      appended = appended || added;
    }
    count = list.size();
    // Copied under the write lock so that the slow file work can happen outside it. Nothing is
    // saved when every id was already known or no path is given.
    if (appended && path) to_save = list;
    any_new = appended;
  });
  if (to_save) {
    // A failed save is only logged: the new ids stay in memory, and the next append of a new id
    // writes the whole list again.
    if (auto st = SourceSlots::save(*to_save, *path); !st) log::warn(log_target, failed, {{"error", st.error()}});
  }
  if (any_new) {
    std::function<void()> told;
    {
      AppendListeners& l = append_listeners();
      std::lock_guard lock(l.mutex);
      // The function is copied out and called after the mutex is released, so a listener may
      // itself call on_slots_appended without deadlock. It runs even when the save failed.
      if (auto it = l.told.find(&slots); it != l.told.end()) told = it->second;
    }
    if (told) told();
  }
  return {std::move(at), count};
}

// The lookup counterpart of append_ids: it adds nothing, and an unknown or empty id yields the
// caller's value for none. Positions and count come from one read lock, so they describe the same
// state of the list.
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
