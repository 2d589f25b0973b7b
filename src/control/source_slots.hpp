// The permanent numbering of sources for the control protocols: an append-only list of source
// ids whose positions are the slot numbers, kept in "vestrel-source-slots.json". A slot whose
// id the file could not give is free: an empty id, which no source has, written as "" so that
// every later slot keeps its number (a build that reads any text as an id reads it too).
#pragma once
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/json.hpp"
#include "util/locked.hpp"

namespace vestrel {

inline constexpr std::string_view kSourceSlotsFile = "vestrel-source-slots.json";

// The id a source's NDI name is numbered by: UUID v5 of the name in the DNS namespace.
std::string source_id(std::string_view ndi_name);

class SourceSlots {
 public:
  SourceSlots() = default;
  explicit SourceSlots(std::vector<std::string> ids);

  const std::vector<std::string>& ids() const { return ids_; }
  std::size_t size() const { return ids_.size(); }

  // The first slot holding `id`. A free slot (an empty id) holds no source.
  std::optional<std::size_t> position(std::string_view id) const;

  // Appends `id` unless a slot holds it already; returns its slot and whether it is new.
  std::pair<std::size_t, bool> append(std::string_view id);

  // Replaces the whole list (a standby box taking its active peer's numbering).
  void replace(std::vector<std::string> ids);

  // {"ids": [...]} in slot order.
  nlohmann::ordered_json to_json() const;

  // What a load found wrong with the file, for the caller to report and keep.
  struct LoadReport {
    std::optional<std::string> unreadable;  // the read or parse error: the list started empty
    std::vector<json::Refused> refused;     // ids that could not be taken: their slots are free
  };

  // The file: missing gives an empty list silently; unreadable or malformed gives an empty
  // list with a warning. An id that is not a text (or is over the length limit) leaves its
  // slot free and every other id at its number. A file with either fault is kept aside by the
  // first save that replaces it, unless a copy of it is there already. Never fails.
  static SourceSlots load(const std::filesystem::path& path, LoadReport* report = nullptr);
  // The same reading without a line or a keeping: the list, or the read or parse error.
  static std::expected<SourceSlots, std::string> read(const std::filesystem::path& path,
                                                      std::vector<json::Refused>* refused = nullptr);

  // Writes the list pretty-printed through a flushed temporary file and a rename. Saves are
  // serialised; a list that is a proper prefix of the one this process last wrote to the path
  // is not written, so overlapping saves of a growing list always leave the newest on disk and
  // the numbering on disk never goes back. Any other list (a standby taking its peer's
  // numbering) is written as given. The error is the operating system's text.
  static std::expected<void, std::string> save(const SourceSlots& slots, const std::filesystem::path& path);

  bool operator==(const SourceSlots& o) const { return ids_ == o.ids_; }

 private:
  void reindex();
  std::vector<std::string> ids_;
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // id -> first position, so look-ups stay constant-time with thousands of slots.
  std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> index_;
};

// Numbers `ids` by the appending rule: under the write lock every id without a slot gets the
// next one; when one was new and a path is given, the list is saved after the lock is released
// (a failure logged at WARN as `failed` with the field `error`). The slot of each id, in order,
// and the slot count.
std::pair<std::vector<std::size_t>, std::size_t> append_ids(util::RwLocked<SourceSlots>& slots,
                                                            const std::vector<std::string>& ids,
                                                            const std::optional<std::filesystem::path>& path,
                                                            std::string_view log_target, std::string_view failed);

// Tells `told` after every `append_ids` on `slots` that numbered a new source, once the list is
// saved (a pair's active box pushes the new numbering to its standby at once); an empty
// function stops that. One listener per list.
void on_slots_appended(const util::RwLocked<SourceSlots>& slots, std::function<void()> told);

// The slot of each of `ids` without numbering any (`none` for one without a slot), and the
// slot count: a standby follows its peer's numbering.
std::pair<std::vector<std::size_t>, std::size_t> known_ids(const util::RwLocked<SourceSlots>& slots,
                                                           const std::vector<std::string>& ids, std::size_t none);

// Reads {"ids": [...]} (or the positional form [[...]]); other members are skipped. Kept
// going (a store file), an id of the wrong kind or length is noted and read as a free slot.
json::Status json_read(json::Reader& r, SourceSlots& out);

}  // namespace vestrel
