// Nicknames: operators' short display names for NDI sources, keyed by source id, and their
// store file.
#pragma once
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/json.hpp"

namespace vestrel {

struct NicknameError {
  enum class Kind { Io, Parse };
  Kind kind = Kind::Io;
  std::string text;

  static NicknameError io(std::string t) { return {Kind::Io, std::move(t)}; }
  static NicknameError parse(std::string t) { return {Kind::Parse, std::move(t)}; }

  // "nicknames io error: ..." or "nicknames parse error: ...".
  std::string message() const;
  bool operator==(const NicknameError&) const = default;
};

template <class T = void>
using NicknameResult = std::expected<T, NicknameError>;

// Source id to nickname. No lock of its own: callers hold the store's lock.
class Nicknames {
 public:
  static constexpr std::size_t max_chars = 64;

  // Kept sorted so that the file and the listing come out the same way every time.
  std::map<std::string, std::string> entries;

  // A missing file is an empty map; the map is taken as read (a key given twice keeps its
  // last value).
  // A nickname or id over the length limit, an id that is empty and a text the API refuses (a
  // control character) are left out, and noted in `refused` when given.
  static NicknameResult<Nicknames> load(const std::filesystem::path& path, std::vector<json::Refused>* refused = nullptr);
  // Creates the folder and replaces the file atomically.
  NicknameResult<> save(const std::filesystem::path& path) const;

  // The nickname under exactly this id (no trimming).
  std::optional<std::string> get(std::string_view id) const;
  // Sets (trimmed, cut to 64 characters), replaces or, for an empty nickname, removes the
  // entry of the trimmed id. True when the map changed.
  bool set(std::string_view id, std::string_view nickname);

  bool operator==(const Nicknames&) const = default;
};

// An object whose members are strings.
json::Status json_read(json::Reader& r, Nicknames& n);

}  // namespace vestrel

namespace vestrel::nicknames {

// Generic value: one object, keys sorted.
nlohmann::json to_value(const Nicknames& n);

// The text of the nicknames file: two-space pretty print, no final line break.
std::string file_text(const Nicknames& n);

}  // namespace vestrel::nicknames
