// Salvos: named, stored sets of crosspoints, their validation and their store file, with the
// one JSON form that the file, the API replies and the peer snapshot share.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/json.hpp"

namespace vestrel {

// One crosspoint of a salvo; an empty source clears the destination on recall.
struct SalvoRoute {
  std::string dest;
  std::string source;  // a source name or a source id
  bool operator==(const SalvoRoute&) const = default;
};

struct Salvo {
  std::string name;
  std::vector<SalvoRoute> routes;
  bool operator==(const Salvo&) const = default;
};

struct SalvoError {
  enum class Kind { Io, Parse, Invalid, TooMany };
  Kind kind = Kind::Io;
  std::string text;  // the payload; the limit in decimal for TooMany

  static SalvoError io(std::string t) { return {Kind::Io, std::move(t)}; }
  static SalvoError parse(std::string t) { return {Kind::Parse, std::move(t)}; }
  static SalvoError invalid(std::string t) { return {Kind::Invalid, std::move(t)}; }
  static SalvoError too_many(std::size_t max) { return {Kind::TooMany, std::to_string(max)}; }

  // "salvo io error: ...", "salvo parse error: ...", "invalid salvo: ...", "too many salvos (max N)".
  std::string message() const;
  // 500, 500, 400, 409.
  unsigned http_status() const;
  bool operator==(const SalvoError&) const = default;
};

template <class T = void>
using SalvoResult = std::expected<T, SalvoError>;

// The ordered list of salvos (insertion order). No lock of its own: callers hold the store's
// write lock around `upsert` and `remove`, its read lock while listing or saving.
class Salvos {
 public:
  static constexpr std::size_t max_salvos = 256;
  static constexpr std::size_t max_routes = 256;
  static constexpr std::size_t max_name_chars = 64;

  std::vector<Salvo> salvos;

  // A missing file is an empty store; the list is taken as read, without the upsert limits.
  // A salvo holding a text over the length limit or one the API refuses (a control character,
  // in its name or a route) is left out, and noted in `refused` when given.
  static SalvoResult<Salvos> load(const std::filesystem::path& path, std::vector<json::Refused>* refused = nullptr);
  // Through "<stem>.tmp.<pid>.<n>" beside the file (n from SAVE_SEQ), flushed and renamed over it.
  SalvoResult<> save(const std::filesystem::path& path) const;

  // Stores the routes (trimmed, empty destinations dropped) under the trimmed name, in place
  // of the first salvo of that name or appended; returns the trimmed name.
  SalvoResult<std::string> upsert(std::string_view name, std::vector<SalvoRoute> routes);
  // Removes every salvo of the trimmed name.
  bool remove(std::string_view name);

  bool operator==(const Salvos&) const = default;
};

// Objects {"dest", "source"} / {"name", "routes"} or two-element arrays; unknown keys skipped.
json::Status json_read(json::Reader& r, SalvoRoute& route);
json::Status json_read(json::Reader& r, Salvo& salvo);
json::Status json_read(json::Reader& r, Salvos& s);

// Records written directly, members in declared order.
nlohmann::ordered_json to_ordered_json(const SalvoRoute& route);
nlohmann::ordered_json to_ordered_json(const Salvo& salvo);
nlohmann::ordered_json to_ordered_json(const std::vector<Salvo>& list);

}  // namespace vestrel

namespace vestrel::salvos {

// Numbers the temporary files of `Salvos::save` for the life of the process.
inline std::atomic<std::uint64_t> SAVE_SEQ{0};

// Generic values (sorted keys, which for these records is also their declared order).
nlohmann::json salvo_to_value(const Salvo& salvo);
nlohmann::json salvos_to_value(const std::vector<Salvo>& list);

// The text of the salvos file: two-space pretty print, no final line break.
std::string file_text(const std::vector<Salvo>& list);

}  // namespace vestrel::salvos
