// The destination list: the router's ordered outputs (NDI routing outputs and directed-connect
// receivers), their names, order and store file.
#pragma once
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/json.hpp"

namespace vestrel {


// The receiver device a directed-connect destination means.
struct DestTarget {
  std::string name;
  std::string address;  // host, or host:port
  bool operator==(const DestTarget&) const = default;
};

// How a destination is served: an NDI routing output of the engine, or a receiver that is
// pointed at sources. `target` is meaningful for DirectedConnect only (empty otherwise).
struct DestKind {
  enum class Tag { Ndi, DirectedConnect };
  Tag tag = Tag::Ndi;
  DestTarget target;

  static DestKind ndi() { return {}; }
  static DestKind directed_connect(DestTarget t) { return {Tag::DirectedConnect, std::move(t)}; }
  bool is_ndi() const { return tag == Tag::Ndi; }
  bool is_directed_connect() const { return tag == Tag::DirectedConnect; }
  bool operator==(const DestKind&) const = default;
};

struct DestEntry {
  std::string name;
  DestKind kind;
  // The source a directed-connect destination was last pointed at; memory only, never saved.
  std::optional<std::string> last_source;
  bool operator==(const DestEntry&) const = default;
};

struct DestinationsError {
  enum class Kind { Io, Parse, Invalid, NotFound, Exists, TooMany };
  Kind kind = Kind::Io;
  std::string text;  // the payload; the limit in decimal for TooMany

  static DestinationsError io(std::string t) { return {Kind::Io, std::move(t)}; }
  static DestinationsError parse(std::string t) { return {Kind::Parse, std::move(t)}; }
  static DestinationsError invalid(std::string t) { return {Kind::Invalid, std::move(t)}; }
  static DestinationsError not_found(std::string t) { return {Kind::NotFound, std::move(t)}; }
  static DestinationsError exists(std::string t) { return {Kind::Exists, std::move(t)}; }
  static DestinationsError too_many(std::size_t max) { return {Kind::TooMany, std::to_string(max)}; }

  // "destinations io error: ...", "destinations parse error: ...", "invalid destination: ...",
  // "no such destination: ...", "destination already exists: ...", "too many destinations (max N)".
  std::string message() const;
  // 500, 500, 400, 404, 409, 409.
  unsigned http_status() const;
  bool operator==(const DestinationsError&) const = default;
};

template <class T = void>
using DestinationsResult = std::expected<T, DestinationsError>;

// The list itself. It holds no lock and no path: callers hold the store's lock (write lock for
// changes) and pass the file path. Every operation succeeds whole or leaves the list unchanged.
class Destinations {
 public:
  static constexpr std::size_t max_entries = 256;
  static constexpr std::size_t max_name_chars = 64;
  static constexpr std::size_t suggest_limit = 257;

  std::vector<DestEntry> entries;

  // A missing file is an empty list. Entries are taken as read: no cleaning, no limits; but an
  // entry holding a text over the length limit or one the API refuses (a control character) is
  // left out, and noted in `refused` when given.
  static DestinationsResult<Destinations> load(const std::filesystem::path& path,
                                               std::vector<json::Refused>* refused = nullptr);
  // Creates the folder and replaces the file atomically.
  DestinationsResult<> save(const std::filesystem::path& path) const;

  std::vector<std::string> names() const;
  std::optional<DestKind> kind(std::string_view name) const;
  // The first free "Router Out N" (N = 1..257), else "Router Out".
  std::string suggest_next() const;
  // The cleaned name if it could be added: Invalid, then Exists, then TooMany.
  DestinationsResult<std::string> prepare_new_name(std::string_view name) const;
  DestinationsResult<std::string> add(std::string_view name);
  DestinationsResult<std::string> add_directed_connect(std::string_view name, DestTarget target);
  // Keeps the first entry of every name; the names of the entries dropped, each once, in order.
  std::vector<std::string> drop_duplicates();
  // Removes every entry of exactly that name.
  bool remove(std::string_view name);
  DestinationsResult<std::string> rename(std::string_view from, std::string_view to);
  // `order` must hold exactly the current names (as a multiset).
  DestinationsResult<> reorder(const std::vector<std::string>& order);

  bool operator==(const Destinations&) const = default;
};

// One element of the destinations file or of a snapshot's "destinations": a bare string is a
// routing destination, an object {"name", "kind", "target"} (or that record as an array) either.
json::Status json_read(json::Reader& r, DestEntry& e);
// The whole file: an array of entries.
json::Status json_read(json::Reader& r, Destinations& d);

// Records written directly: a routing destination as its name, a directed-connect one as
// {"name", "kind", "target": {"name", "address"}} in this order.
nlohmann::ordered_json to_ordered_json(const DestEntry& e);
nlohmann::ordered_json to_ordered_json(const std::vector<DestEntry>& entries);

}  // namespace vestrel

namespace vestrel::destinations {

// Generic values (sorted keys: "kind", "name", "target" {"address", "name"}).
nlohmann::json entry_to_value(const DestEntry& e);
nlohmann::json entries_to_value(const std::vector<DestEntry>& entries);

// The text of the destinations file: two-space pretty print, no final line break.
std::string file_text(const std::vector<DestEntry>& entries);

}  // namespace vestrel::destinations
