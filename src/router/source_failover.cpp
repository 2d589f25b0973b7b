// The source failover store and timing, their files, and the JSON view of the engine's report.
#include "router/source_failover.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "ndi/backend.hpp"
#include "util/atomic_file.hpp"
#include "util/store_faults.hpp"
#include "util/text_limit.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace vestrel {

namespace fs = std::filesystem;

// Each kind but `TooMany` carries its detail in `text`; that one formats the number in `limit`
// instead.
std::string FailoversError::message() const {
  switch (kind) {
    case Kind::Io: return "failover io error: " + text;
    case Kind::Parse: return "failover parse error: " + text;
    case Kind::Invalid: return "invalid failover channel: " + text;
    case Kind::NotFound: return "no such failover channel: " + text;
    case Kind::NameInUse: return "output name already in use: " + text;
    case Kind::TooMany: return fmt::format("too many failover channels (max {})", limit);
  }
  return text;
}

// A taken name and a full store are both conflicts with what the store holds (409), while a
// missing channel is 404.
unsigned FailoversError::http_status() const {
  switch (kind) {
    case Kind::Io:
    case Kind::Parse: return 500;
    case Kind::Invalid: return 400;
    case Kind::NotFound: return 404;
    case Kind::NameInUse:
    case Kind::TooMany: return 409;
  }
  return 500;
}

namespace {

constexpr std::string_view kNoInput = "at least one input is required";

}  // namespace

std::expected<FailoverEntry, FailoversError> Failovers::add(std::string_view name,
                                                            const std::vector<std::string>& inputs) {
  // Inputs are cleaned before they are counted, so a list of blank texts is refused just like an
  // empty one.
  auto cleaned = source_failover::clean_inputs(inputs);
  if (cleaned.empty()) return std::unexpected(FailoversError::invalid(std::string(kNoInput)));
  std::string n = util::clean_name(name, 100);
  // A name that is empty after cleaning is not an error: the channel gets the first free "FO n".
  if (n.empty()) n = suggest_next_name();
  // A taken name is reported even when the store is full.
  for (const auto& e : entries) {
    // The comparison uses the cleaned name, the form in which it would be stored, so two spellings
    // that clean to the same text count as one name.
    if (e.name == n) return std::unexpected(FailoversError::name_in_use(n));
  }
  if (entries.size() >= kMaxEntries) return std::unexpected(FailoversError::too_many(kMaxEntries));
  // All checks are done by now, so a refused call leaves the list unchanged. `n` and `cleaned` are
  // moved from here on, which is why the reply is a copy of the stored entry.
  entries.push_back(FailoverEntry{std::move(n), std::move(cleaned)});
  return entries.back();
}

std::expected<FailoverEntry, FailoversError> Failovers::set_inputs(std::string_view name,
                                                                   const std::vector<std::string>& inputs) {
  // The new list replaces the old one whole and passes the same cleaning as in `add`. It is
  // checked before the name is looked up, so an empty list for an unknown channel is reported as
  // invalid, not as not found.
  auto cleaned = source_failover::clean_inputs(inputs);
  if (cleaned.empty()) return std::unexpected(FailoversError::invalid(std::string(kNoInput)));
  for (auto& e : entries) {
    // The name is compared as given, without cleaning, so it must be the stored form that `add`
    // returned.
    if (e.name == name) {
      e.inputs = std::move(cleaned);
      return e;
    }
  }
  return std::unexpected(FailoversError::not_found(std::string(name)));
}

std::string Failovers::suggest_next_name() const {
  // Gaps are filled first: with "FO 1" and "FO 3" present the result is "FO 2". Among kMaxEntries
  // + 1 candidates at least one is free while the list keeps to its limit, even when it is full,
  // so the plain "FO" below is reached only by a longer list.
  for (std::size_t n = 1; n <= kMaxEntries + 1; ++n) {
    std::string candidate = fmt::format("FO {}", n);
    bool taken = std::any_of(entries.begin(), entries.end(), [&](const FailoverEntry& e) { return e.name == candidate; });
    if (!taken) return candidate;
  }
  return "FO";
}

// `inputs` may be absent, so such an entry still parses; `load` then passes it to `add`, which
// refuses that one entry and not the whole file.
json::Status json_read(json::Reader& r, FailoverEntry& e) {
  return r.record("Raw", e, json::field("name", &FailoverEntry::name), json::defaulted("inputs", &FailoverEntry::inputs));
}

json::Status json_read(json::Reader& r, FailoverConfig& c) {
  return r.record("FailoverConfig", c, json::defaulted("dead_ms", &FailoverConfig::dead_ms),
                  json::defaulted("debounce_ms", &FailoverConfig::debounce_ms));
}

namespace {

// The whole file as text: nothing when it does not exist.
std::expected<std::optional<std::string>, FailoversError> read_store_file(const fs::path& path) {
  // Three outcomes are kept apart: a read error, no file (an empty optional), and the text. Both
  // `load` functions turn the second into a default object.
  auto text = util::read_text_file(path);
  if (!text) return std::unexpected(FailoversError::io(text.error()));
  return std::move(*text);
}

std::expected<void, FailoversError> write_store_file(const fs::path& path, const nlohmann::ordered_json& doc) {
  auto st = util::atomic_write(path, json::pretty(doc));
  if (!st) return std::unexpected(FailoversError::io(st.error()));
  return {};
}

}  // namespace

namespace {

// The two vectors run in parallel: `at[i]` belongs to `entries[i]`, so they must be filled
// together.
struct FailoverList {
  std::vector<FailoverEntry> entries;
  std::vector<std::size_t> at;  // each entry's position in the file
};

json::Status json_read(json::Reader& r, FailoverList& l) {
  std::size_t i = 0;
  return r.array("a sequence", [&](json::Reader& rr) -> json::Status {
    FailoverEntry e;
    auto taken = rr.entry([&](json::Reader& er) { return json::read_value(er, e); });
    // An error here ends the whole parse, while a false value in `taken` only leaves out this
    // entry.
    if (!taken) return std::unexpected(taken.error());
    if (*taken) {
      l.entries.push_back(std::move(e));
      l.at.push_back(i);
    }
    // The position advances for entries left out as well: when the second of three is refused,
    // `at` holds 0 and 2, so later reports still point to the right place in the file.
    ++i;
    return {};
  });
}

}  // namespace

std::expected<Failovers, FailoversError> Failovers::load(const fs::path& path, std::vector<json::Refused>* refused) {
  auto text = read_store_file(path);
  if (!text) return std::unexpected(text.error());
  if (!*text) return Failovers{};
  auto parsed = json::parse<FailoverList>(**text, {.refused = refused});
  if (!parsed) return std::unexpected(FailoversError::parse(parsed.error().to_string()));
  Failovers store;
  for (std::size_t i = 0; i < parsed->entries.size(); ++i) {
    const auto& e = parsed->entries[i];
    // An entry the API or the store would refuse is left out as one too long is: said and kept
    // aside, never cleaned into another name or input.
    auto fault = util::names_fault({{"name", e.name}});
    // The raw texts are checked before `add`, since `add` would clean them silently. The loop
    // stops at the first fault.
    for (std::size_t j = 0; !fault && j < e.inputs.size(); ++j)
      fault = util::names_fault({{"inputs[" + std::to_string(j) + "]", e.inputs[j]}});
    if (!fault) {
      // Going through `add` applies the store's own rules to the file: of two entries with one
      // name the first is kept and the second refused, and entries beyond the limit are refused
      // one by one while the load goes on.
      auto added = store.add(e.name, e.inputs);
      if (!added) fault = added.error().message();
    }
    // `i` counts only the entries that parsed, so the file position comes from `at`.
    if (fault) util::refuse_entry(refused, fmt::format("[{}]", parsed->at[i]), e.name, *fault);
  }
  return store;
}

std::expected<void, FailoversError> Failovers::save(const fs::path& path) const {
  return write_store_file(path, to_ordered_json(*this));
}

// `dead_ms` is held between two limits, `debounce_ms` only from above, so a debounce of 0 stays 0.
// The object itself is not changed; a corrected copy is returned.
FailoverConfig FailoverConfig::bounded() const {
  return FailoverConfig{std::clamp(dead_ms, kDeadMin, kDeadMax), std::min(debounce_ms, kDebounceMax)};
}

std::expected<FailoverConfig, FailoversError> FailoverConfig::load(const fs::path& path) {
  auto text = read_store_file(path);
  if (!text) return std::unexpected(text.error());
  if (!*text) return FailoverConfig{};
  auto parsed = json::parse<FailoverConfig>(**text);
  if (!parsed) return std::unexpected(FailoversError::parse(parsed.error().to_string()));
  // A value out of range in the file is moved to the nearest limit, not refused. Text that does
  // not parse is still an error.
  return parsed->bounded();
}

// Writes the values as they are held, without `bounded()`; a caller that wants the limits in the
// file must apply them first.
std::expected<void, FailoversError> FailoverConfig::save(const fs::path& path) const {
  return write_store_file(path, to_ordered_json(*this));
}

nlohmann::ordered_json to_ordered_json(const FailoverEntry& e) {
  nlohmann::ordered_json o;
  o["name"] = e.name;
  o["inputs"] = e.inputs;
  return o;
}

// The array follows the order of the store, which is the order in which the channels were added.
nlohmann::ordered_json to_ordered_json(const Failovers& list) {
  auto arr = nlohmann::ordered_json::array();
  for (const auto& e : list.entries) arr.push_back(to_ordered_json(e));
  return arr;
}

nlohmann::ordered_json to_ordered_json(const FailoverConfig& c) {
  nlohmann::ordered_json o;
  o["dead_ms"] = c.dead_ms;
  o["debounce_ms"] = c.debounce_ms;
  return o;
}

}  // namespace vestrel

namespace vestrel::source_failover {

std::vector<std::string> clean_inputs(const std::vector<std::string>& inputs) {
  std::vector<std::string> out;
  for (const auto& in : inputs) {
    // Only inputs already kept count toward the limit, so blanks and repeats use up no place.
    // Whatever follows once the limit is reached is dropped without an error.
    if (out.size() >= Failovers::kMaxInputs) break;
    std::string c = util::clean_name(in, 256);
    // Repeats are found after cleaning and the first one stays, so the order of preference holds:
    // "A", "", "A", "B" gives "A", "B".
    if (c.empty() || std::find(out.begin(), out.end(), c) != out.end()) continue;
    out.push_back(std::move(c));
  }
  return out;
}

nlohmann::json fo_infos_to_value(const std::vector<ndi::FoInfo>& infos) {
  auto arr = nlohmann::json::array();
  for (const auto& i : infos) {
    nlohmann::json active = nullptr;
    // The index is checked against the list before use: with two inputs, index 2 gives a null
    // `active_input` while `active_index` still shows 2. An empty list gives null for any index.
    if (i.active_index < i.inputs.size()) active = i.inputs[i.active_index];
    arr.push_back({{"active_index", i.active_index},
                   {"active_input", std::move(active)},
                   {"connections", i.connections},
                   {"health", i.health},
                   {"inputs", i.inputs},
                   {"name", i.name},
                   {"switches", i.switches}});
  }
  return arr;
}

}  // namespace vestrel::source_failover
