// The destination list: validation, ordering, naming and its store file.
#include "router/destinations.hpp"


#include <algorithm>

#include <fmt/format.h>

#include "util/atomic_file.hpp"
#include "util/quoted.hpp"
#include "util/store_faults.hpp"
#include "util/text_limit.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace vestrel {

namespace fs = std::filesystem;


// Reads the destination list from JSON, edits it in memory and writes it back. Loading parses each
// element through an intermediate wire form into a `DestEntry`, then leaves out entries whose
// texts have a fault; saving renders the whole list before it touches the file. The edits find
// entries by exact name in a linear scan, and both adding methods go through `prepare_new_name`,
// so the vector changes only once the name has passed. Loading, saving, adding, renaming and
// reordering report failure as a `DestinationsError`, which maps itself to a text and an HTTP
// status.
std::string DestinationsError::message() const {
  switch (kind) {
    case Kind::Io: return "destinations io error: " + text;
    case Kind::Parse: return "destinations parse error: " + text;
    case Kind::Invalid: return "invalid destination: " + text;
    case Kind::NotFound: return "no such destination: " + text;
    case Kind::Exists: return "destination already exists: " + text;
    case Kind::TooMany: return "too many destinations (max " + text + ")";
  }
  // Reached only if `kind` holds a value outside the enumerators. The switch has no `default`, so
  // a compiler with switch warnings on can point out a new Kind that lacks a case.
  return text;
}

// Io and Parse are failures of the store itself, hence 500. TooMany shares 409 with Exists because
// the request is well formed but conflicts with the list as it stands.
unsigned DestinationsError::http_status() const {
  switch (kind) {
    case Kind::Io:
    case Kind::Parse: return 500;
    case Kind::Invalid: return 400;
    case Kind::NotFound: return 404;
    case Kind::Exists:
    case Kind::TooMany: return 409;
  }
  return 500;
}

// --- reading --------------------------------------------------------------------------------

namespace {

// The object form as it stands in the file, before its kind is decided.
struct WireTarget {
  std::string name;
  std::string address;
};

// `kind` stays text here so that the reader of `DestEntry` can accept several spellings and quote
// an unknown one. `target` is optional because only "directed_connect" needs it.
struct WireEntry {
  std::string name;
  std::string kind;
  std::optional<WireTarget> target;
};

json::Status json_read(json::Reader& r, WireTarget& t) {
  return r.record("DestTarget", t, json::field("name", &WireTarget::name), json::field("address", &WireTarget::address));
}

json::Status json_read(json::Reader& r, WireEntry& w) {
  return r.record("WireEntry", w, json::field("name", &WireEntry::name), json::defaulted("kind", &WireEntry::kind),
                  json::field("target", &WireEntry::target));
}

// `bare` tells which form was read: when true, the element was a plain string and only
// `entry.name` counts.
struct Wire {
  bool bare = false;
  WireEntry entry;
};

}  // namespace

json::Status json_read(json::Reader& r, DestEntry& e) {
  Wire wire;
  auto st = r.untagged(
      wire, "a destination name or a destination object {name, kind, target}",
      [](json::Reader& rr, Wire& w) -> json::Status {
        w.bare = true;
        return rr.read(w.entry.name);
      },
      [](json::Reader& rr, Wire& w) -> json::Status { return json::read_value(rr, w.entry); });
  if (!st) return st;
  // Starts as a routing destination, which is the whole result for a bare string or an NDI kind. A
  // `target` given beside an NDI kind is therefore read and then dropped.
  e = DestEntry{std::move(wire.entry.name), DestKind::ndi(), std::nullopt};
  if (wire.bare) return {};
  const std::string& kind = wire.entry.kind;
  // An empty kind counts as a routing output, as do both NDI spellings. The spelling is not kept:
  // {"name": "A", "kind": "ndi_sender"} is written back as the bare string "A".
  if (kind.empty() || kind == "ndi" || kind == "ndi_sender") return {};
  if (kind == "directed_connect") {
    // The record reader cannot demand `target`, since whether it is needed depends on `kind`; the
    // check has to wait until here.
    if (!wire.entry.target) return std::unexpected(r.data_error("directed_connect destination missing `target`"));
    e.kind = DestKind::directed_connect({std::move(wire.entry.target->name), std::move(wire.entry.target->address)});
    return {};
  }
  return std::unexpected(r.data_error("unknown destination kind " + util::quoted(kind)));
}

json::Status json_read(json::Reader& r, Destinations& d) { return json::EntryList{}(r, d.entries); }

// --- writing --------------------------------------------------------------------------------

nlohmann::ordered_json to_ordered_json(const DestEntry& e) {
  if (e.kind.is_ndi()) return e.name;
  nlohmann::ordered_json target;
  target["name"] = e.kind.target.name;
  target["address"] = e.kind.target.address;
  // ordered_json keeps members in insertion order, so the order of these assignments is the order
  // in the file.
  nlohmann::ordered_json o;
  o["name"] = e.name;
  o["kind"] = "directed_connect";
  o["target"] = std::move(target);
  return o;
}

nlohmann::ordered_json to_ordered_json(const std::vector<DestEntry>& entries) {
  auto arr = nlohmann::ordered_json::array();
  for (const auto& e : entries) arr.push_back(to_ordered_json(e));
  return arr;
}

}  // namespace vestrel

namespace vestrel::destinations {

// Has to stay in step with `to_ordered_json`: the same members and the same bare-name form,
// differing only in key order.
nlohmann::json entry_to_value(const DestEntry& e) {
  if (e.kind.is_ndi()) return e.name;
  return nlohmann::json{{"name", e.name},
                        {"kind", "directed_connect"},
                        {"target", {{"name", e.kind.target.name}, {"address", e.kind.target.address}}}};
}

nlohmann::json entries_to_value(const std::vector<DestEntry>& entries) {
  auto arr = nlohmann::json::array();
  for (const auto& e : entries) arr.push_back(entry_to_value(e));
  return arr;
}

std::string file_text(const std::vector<DestEntry>& entries) { return json::pretty(to_ordered_json(entries)); }

}  // namespace vestrel::destinations

namespace vestrel {

// --- the store file ---------------------------------------------------------------------------

DestinationsResult<Destinations> Destinations::load(const fs::path& path, std::vector<json::Refused>* refused) {
  auto text = util::read_text_file(path);
  if (!text) return std::unexpected(DestinationsError::io(text.error()));
  // The outer value tells whether reading worked, the inner one whether there was a file; hence
  // the double dereference in the parse below.
  if (!*text) return Destinations{};
  auto parsed = json::parse<Destinations>(**text, {.refused = refused});
  if (!parsed) return std::unexpected(DestinationsError::parse(parsed.error().to_string()));
  // A hand-edited file may hold what the API refuses: such an entry is left out as one too
  // long is, so the box never serves a name no request could give or remove.
  const auto at = util::kept_positions(refused, "", parsed->entries.size());
  Destinations out;
  for (std::size_t i = 0; i < parsed->entries.size(); ++i) {
    // A routing destination has an empty target, so its name is the only text to check. For a
    // directed-connect one, a fault in any of the three texts drops the whole entry.
    auto& e = parsed->entries[i];
    const auto fault = e.kind.is_ndi() ? util::name_fault(e.name)
                                       : util::names_fault({{"name", e.name},
                                                            {"target.name", e.kind.target.name},
                                                            {"target.address", e.kind.target.address}});
    if (fault) {
      // Noted under `at[i]`, not `i`: elements refused during parsing are missing from the parsed
      // list, so its indices can lag behind the positions in the file.
      util::refuse_entry(refused, at[i], e.name, *fault);
    } else {
      // Kept entries stay in file order. Names held twice pass too; removing them is a separate
      // call to `drop_duplicates`.
      out.entries.push_back(std::move(e));
    }
  }
  return out;
}

DestinationsResult<> Destinations::save(const fs::path& path) const {
  std::string text;
  // The text is complete before the file is written, so an exception while rendering leaves the
  // old file as it was and comes back as a Parse error instead of escaping.
  try {
    text = destinations::file_text(entries);
  } catch (const std::exception& e) {
    return std::unexpected(DestinationsError::parse(e.what()));
  }
  auto st = util::atomic_write(path, text);
  if (!st) return std::unexpected(DestinationsError::io(st.error()));
  return {};
}

// --- operations -------------------------------------------------------------------------------

std::vector<std::string> Destinations::names() const {
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

// Gives a copy of the first match's kind; if a loaded list holds the name twice, the later entry
// is not seen here.
std::optional<DestKind> Destinations::kind(std::string_view name) const {
  for (const auto& e : entries) {
    if (e.name == name) return e.kind;
  }
  return std::nullopt;
}

namespace {

// Compares bytes exactly, so "Cam" and "cam" are two names.
bool has_name(const std::vector<DestEntry>& entries, std::string_view name) {
  return std::any_of(entries.begin(), entries.end(), [&](const DestEntry& e) { return e.name == name; });
}

}  // namespace

// Fills gaps first: with "Router Out 1" and "Router Out 3" taken it gives "Router Out 2". A list
// within `max_entries` (256) cannot occupy all 257 candidates, so the plain fallback needs a
// longer list, which loading permits. Nothing is reserved by the call.
std::string Destinations::suggest_next() const {
  for (std::size_t n = 1; n <= suggest_limit; ++n) {
    std::string candidate = fmt::format("Router Out {}", n);
    if (!has_name(entries, candidate)) return candidate;
  }
  return "Router Out";
}

// The checks run on the cleaned name, because cleaning can turn a new-looking text into one
// already taken. Callers must store the returned name, not their argument.
DestinationsResult<std::string> Destinations::prepare_new_name(std::string_view name) const {
  std::string cleaned = util::clean_name(name, max_name_chars);
  if (cleaned.empty()) return std::unexpected(DestinationsError::invalid("name is empty"));
  if (has_name(entries, cleaned)) return std::unexpected(DestinationsError::exists(cleaned));
  if (entries.size() >= max_entries) return std::unexpected(DestinationsError::too_many(max_entries));
  return cleaned;
}

DestinationsResult<std::string> Destinations::add(std::string_view name) {
  auto cleaned = prepare_new_name(name);
  if (!cleaned) return cleaned;
  entries.push_back({*cleaned, DestKind::ndi(), std::nullopt});
  return cleaned;
}

DestinationsResult<std::string> Destinations::add_directed_connect(std::string_view name, DestTarget target) {
  auto cleaned = prepare_new_name(name);
  if (!cleaned) return cleaned;
  entries.push_back({*cleaned, DestKind::directed_connect(std::move(target)), std::nullopt});
  return cleaned;
}

// `seen` holds copies, not views, because `erase_if` moves later entries over removed ones while
// it runs. For A, B, A, A the list becomes A, B and the result is just A.
std::vector<std::string> Destinations::drop_duplicates() {
  std::vector<std::string> seen, dropped;
  std::erase_if(entries, [&](const DestEntry& e) {
    if (std::find(seen.begin(), seen.end(), e.name) == seen.end()) {
      seen.push_back(e.name);
      return false;
    }
    if (std::find(dropped.begin(), dropped.end(), e.name) == dropped.end()) dropped.push_back(e.name);
    return true;
  });
  return dropped;
}

bool Destinations::remove(std::string_view name) {
  return std::erase_if(entries, [&](const DestEntry& e) { return e.name == name; }) > 0;
}

DestinationsResult<std::string> Destinations::rename(std::string_view from, std::string_view to) {
  std::string cleaned = util::clean_name(to, max_name_chars);
  if (cleaned.empty()) return std::unexpected(DestinationsError::invalid("name is empty"));
  auto it = std::find_if(entries.begin(), entries.end(), [&](const DestEntry& e) { return e.name == from; });
  if (it == entries.end()) return std::unexpected(DestinationsError::not_found(std::string(from)));
  // Must come before the `has_name` test, which would find the entry itself and answer Exists. An
  // unchanged name is thus a success.
  if (cleaned == from) return cleaned;
  if (has_name(entries, cleaned)) return std::unexpected(DestinationsError::exists(cleaned));
  // Only the name changes; position, kind and `last_source` stay with the entry.
  it->name = cleaned;
  return cleaned;
}

DestinationsResult<> Destinations::reorder(const std::vector<std::string>& order) {
  auto refuse = [] { return std::unexpected(DestinationsError::invalid("order must be a permutation of current names")); };
  if (order.size() != entries.size()) return refuse();
  // Sorting views leaves `order` and `entries` untouched and copies no strings.
  std::vector<std::string_view> wanted(order.begin(), order.end());
  std::vector<std::string_view> current;
  current.reserve(entries.size());
  for (const auto& e : entries) current.push_back(e.name);
  std::sort(wanted.begin(), wanted.end());
  std::sort(current.begin(), current.end());
  // Comparing sorted lists also counts repeats: for current names A, A, B the order A, B, B is
  // refused although the sizes match.
  if (wanted != current) return refuse();
  // Equal multisets: each name takes the first entry of that name not yet placed, so a list
  // that holds a name twice (possible only from a file) keeps both entries.
  std::vector<bool> taken(entries.size(), false);
  std::vector<DestEntry> placed;
  placed.reserve(entries.size());
  for (const auto& name : order) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      // `taken` is tested first because a placed entry has been moved from, so its name can no
      // longer be relied on.
      if (!taken[i] && entries[i].name == name) {
        taken[i] = true;
        placed.push_back(std::move(entries[i]));
        break;
      }
    }
  }
  // The multisets were equal, so every entry has found its place and none is lost in this swap.
  entries = std::move(placed);
  return {};
}

}  // namespace vestrel
