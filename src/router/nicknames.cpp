// The nickname store and its file.
#include "router/nicknames.hpp"

#include "util/atomic_file.hpp"
#include "util/store_faults.hpp"
#include "util/text_limit.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace vestrel {

namespace fs = std::filesystem;

// Keeps a map from source id to nickname and moves it to and from a JSON object of strings.
// Loading fills the map and then drops entries whose id or text has a fault; saving renders the
// whole map before it replaces the file. `set` trims the id but `get` does not, so an entry made
// by `set` is found only under the trimmed id.
std::string NicknameError::message() const {
  return (kind == Kind::Io ? "nicknames io error: " : "nicknames parse error: ") + text;
}

json::Status json_read(json::Reader& r, Nicknames& n) {
  // Cleared first so that reading replaces the map instead of merging into it.
  n.entries.clear();
  return r.entry_members("a map", [&](const std::string& id, json::Reader& rr) -> json::Status {
    std::string nick;
    auto st = rr.read(nick);
    if (st) n.entries[id] = std::move(nick);
    return st;
  });
}

}  // namespace vestrel

namespace vestrel::nicknames {

nlohmann::json to_value(const Nicknames& n) {
  nlohmann::json o = nlohmann::json::object();
  for (const auto& [id, nick] : n.entries) o[id] = nick;
  return o;
}

std::string file_text(const Nicknames& n) { return json::pretty(to_value(n)); }

}  // namespace vestrel::nicknames

namespace vestrel {

NicknameResult<Nicknames> Nicknames::load(const fs::path& path, std::vector<json::Refused>* refused) {
  auto text = util::read_text_file(path);
  if (!text) return std::unexpected(NicknameError::io(text.error()));
  if (!*text) return Nicknames{};
  auto parsed = json::parse<Nicknames>(**text, {.refused = refused});
  if (!parsed) return std::unexpected(NicknameError::parse(parsed.error().to_string()));
  // What the API refuses stays out of the store: an id no source has (empty) or a text with a
  // control character, each named by its id as one too long is.
  std::erase_if(parsed->entries, [&](const auto& entry) {
    const auto& [id, nickname] = entry;
    // Trimming serves only this test; an id with spaces around other text keeps them in its key.
    auto fault = util::trim(id).empty() ? std::optional<std::string>("id: empty")
                                        : util::names_fault({{"id", id}, {"nickname", nickname}});
    if (fault) util::refuse_entry(refused, id, id, *fault);
    return fault.has_value();
  });
  return std::move(*parsed);
}

NicknameResult<> Nicknames::save(const fs::path& path) const {
  std::string text;
  try {
    text = nicknames::file_text(*this);
  } catch (const std::exception& e) {
    return std::unexpected(NicknameError::parse(e.what()));
  }
  auto st = util::atomic_write(path, text);
  if (!st) return std::unexpected(NicknameError::io(st.error()));
  return {};
}

std::optional<std::string> Nicknames::get(std::string_view id) const {
  auto it = entries.find(std::string(id));
  if (it == entries.end()) return std::nullopt;
  return it->second;
}

bool Nicknames::set(std::string_view id, std::string_view nickname) {
  std::string key(util::trim(id));
  if (key.empty()) return false;
  std::string_view trimmed = util::trim(nickname);
  // Cut after `max_chars` code points; the cut is not trimmed again.
  std::size_t pos = 0;
  // Each round moves `pos` past one code point, or past a single byte where decoding fails, so the
  // loop cannot stall. 70 ASCII letters stop at byte 64, 70 two-byte letters at byte 128.
  for (std::size_t n = 0; pos < trimmed.size() && n < max_chars; ++n) {
    std::size_t start = pos;
    if (!util::decode_utf8(trimmed, pos)) pos = start + 1;
  }
  std::string value(trimmed.substr(0, pos));
  // `erase` returns the number removed, so clearing a nickname that was not there reports no
  // change.
  if (value.empty()) return entries.erase(key) > 0;
  auto it = entries.find(key);
  // Setting the value already held also counts as no change.
  if (it != entries.end() && it->second == value) return false;
  entries[std::move(key)] = std::move(value);
  return true;
}

}  // namespace vestrel
