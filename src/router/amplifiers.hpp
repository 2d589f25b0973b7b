// The amplifier store: its definitions (ndi/amplifier), their validation, the JSON list form
// and its file.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ndi/amplifier.hpp"
#include "util/json.hpp"

namespace vestrel {
namespace ndi {
struct AmpInfo;
}

// Reads a record T whose JSON object holds the keys of AmpParams flat beside its own fields
// (`fields`), the params going into `out.*params`. Object form only: any other value is the
// wrong type, expected "struct {name}".
template <class T, class... F>
json::Status read_flat_params(json::Reader& r, std::string_view name, T& out, AmpParams T::*params,
                              const F&... fields) {
  auto p = r.peek_ws();
  if (!p) return std::unexpected(r.peek_error(json::Category::Eof, "EOF while parsing a value"));
  if (*p != '{') return std::unexpected(r.invalid_type("struct " + std::string(name)));
  auto param = [params](std::string_view key, auto member) {
    return json::field_with(key, params, false,
                            [member](json::Reader& rr, AmpParams& ap) { return json::read_value(rr, ap.*member); });
  };
  return r.record(name, out, fields..., param("kind", &AmpParams::kind), param("audio", &AmpParams::audio),
                  param("downmix", &AmpParams::downmix), param("aux_source", &AmpParams::aux_source),
                  param("mix_inputs", &AmpParams::mix_inputs), param("out_channels", &AmpParams::out_channels),
                  param("embed_map", &AmpParams::embed_map), param("streams", &AmpParams::streams),
                  param("groups", &AmpParams::groups), param("forward_metadata", &AmpParams::forward_metadata),
                  param("node", &AmpParams::node), param("warm", &AmpParams::warm));
}

struct AmplifiersError {
  enum class Kind { Io, Parse, Invalid, NameInUse, TooMany };
  Kind kind = Kind::Io;
  std::string text;       // Io, Parse, Invalid, NameInUse
  std::size_t limit = 0;  // TooMany

  static AmplifiersError io(std::string t) { return {Kind::Io, std::move(t), 0}; }
  static AmplifiersError parse(std::string t) { return {Kind::Parse, std::move(t), 0}; }
  static AmplifiersError invalid(std::string t) { return {Kind::Invalid, std::move(t), 0}; }
  static AmplifiersError name_in_use(std::string t) { return {Kind::NameInUse, std::move(t), 0}; }
  static AmplifiersError too_many(std::size_t max) { return {Kind::TooMany, {}, max}; }

  // "amplifiers io error: ...", "amplifiers parse error: ...", "invalid amplifier: ...",
  // "output name already in use: ...", "too many amplifiers (max 64)".
  std::string message() const;
  // 500, 500, 400, 409, 409.
  unsigned http_status() const;
  bool operator==(const AmplifiersError&) const = default;
};

// The amplifier store: definitions in insertion order. Callers hold its lock, read and
// remove entries directly, and replace the whole list; additions go through `add_with`.
class Amplifiers {
 public:
  static constexpr std::size_t kMaxEntries = 64;
  static constexpr std::size_t kMaxMixInputs = 16;
  static constexpr std::size_t kMaxChannels = 64;

  std::vector<AmpEntry> entries;

  // Cleans and validates one definition and appends it; the store is unchanged on error.
  std::expected<AmpEntry, AmplifiersError> add_with(std::string_view source, std::optional<std::string_view> name,
                                                    AmpParams params);

  // A missing file is an empty store.
  // An entry holding a text over the length limit or one the API refuses (a control
  // character), and one the store cannot take (add_with's errors), is left out, and noted in
  // `refused` when given.
  static std::expected<Amplifiers, AmplifiersError> load(const std::filesystem::path& path,
                                                         std::vector<json::Refused>* refused = nullptr);
  // Saved atomically: the file holds the old or the new list, never part of one.
  std::expected<void, AmplifiersError> save(const std::filesystem::path& path) const;

  // The list form read at the reader's position (a member of a request body: errors name
  // the member's path and the failing element's index).
  static json::Result<Amplifiers> deserialize(json::Reader& r);
  // The list form from a document's text (nothing may follow the array but white space) or
  // from a value already parsed. Elements refused by `add_with` are dropped silently.
  static json::Result<Amplifiers> from_text(std::string_view text, std::vector<json::Refused>* refused = nullptr);
  static json::Result<Amplifiers> from_value(const nlohmann::json& value);

  bool operator==(const Amplifiers&) const = default;
};

// The list form (`Amplifiers::deserialize`): an array of bare source names or entry objects,
// built through `add_with` on an empty store.
json::Status json_read(json::Reader& r, Amplifiers& out);

// Entry objects written directly: members in declared order, defaults left out.
nlohmann::ordered_json to_ordered_json(const AmpEntry& e);
nlohmann::ordered_json to_ordered_json(const Amplifiers& list);

}  // namespace vestrel

namespace vestrel::amplifiers {

// The amplifier list as entry objects, defaults left out (the peer messages carry it).
nlohmann::json list_to_json(const std::vector<AmpEntry>& entries);
// The engine's report on its amplifiers, one object per element in the given order.
nlohmann::json amp_infos_to_value(const std::vector<ndi::AmpInfo>& infos);

}  // namespace vestrel::amplifiers
