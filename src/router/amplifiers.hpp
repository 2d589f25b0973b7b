// Amplifier definitions and the audio records they share with breakaway destinations:
// where each audio channel goes (ChannelPatch), fixed folding rules (Downmix), and inputs
// added into a multichannel bus (MixInput), with the placement kernel `mix_place`; the
// amplifier store, its JSON list form and its file.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/json.hpp"

namespace vestrel {
namespace ndi {
struct AmpInfo;
}

// One input channel to one output channel of the bus (absolute, zero-based).
struct ChannelPatch {
  std::uint16_t in_ch = 0;
  std::uint16_t out_ch = 0;
  bool operator==(const ChannelPatch&) const = default;
};

enum class Downmix { Stereo, Mono, SwapLr };

// One source whose audio is added into the bus at `out_channel`, by `map` or `downmix`.
struct MixInput {
  std::string source;
  std::uint16_t out_channel = 0;
  std::vector<ChannelPatch> map;
  std::optional<Downmix> downmix;
  bool operator==(const MixInput&) const = default;
};

std::string_view downmix_name(Downmix d);

json::Status json_read(json::Reader& r, ChannelPatch& p);
json::Status json_read(json::Reader& r, Downmix& d);
json::Status json_read(json::Reader& r, MixInput& m);

// Records written directly, in declared order.
nlohmann::ordered_json to_ordered_json(const ChannelPatch& p);
nlohmann::ordered_json to_ordered_json(const MixInput& m);

// --- amplifier definitions ---------------------------------------------------------------

enum class AmpKind { Amplifier, AudioMux, Mix, Remux };
enum class AudioOp { Passthrough, Embed, Remap, Strip };
enum class StreamSel { Both, VideoOnly, AudioOnly, Split };

std::string_view amp_kind_name(AmpKind k);
std::string_view audio_op_name(AudioOp a);
std::string_view stream_sel_name(StreamSel s);

json::Status json_read(json::Reader& r, AmpKind& k);
json::Status json_read(json::Reader& r, AudioOp& a);
json::Status json_read(json::Reader& r, StreamSel& s);

// How an amplifier treats its source. The defaults are what a bare source name gets.
struct AmpParams {
  AmpKind kind = AmpKind::Amplifier;
  AudioOp audio = AudioOp::Passthrough;
  Downmix downmix = Downmix::Stereo;
  std::string aux_source;
  std::vector<MixInput> mix_inputs;
  std::uint16_t out_channels = 0;
  std::vector<ChannelPatch> embed_map;
  StreamSel streams = StreamSel::Both;
  std::string groups;
  bool forward_metadata = false;
  std::optional<std::string> node;
  bool warm = false;
  bool operator==(const AmpParams&) const = default;
};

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

// One amplifier: the source it re-sends, its output name and its treatment.
struct AmpEntry {
  std::string source;
  std::string name;
  AmpParams params;
  bool operator==(const AmpEntry&) const = default;

  // One line for the engine's report ("passthrough", "mix 2 inputs → 8 ch", ...).
  std::string summary() const;
};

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
  static std::expected<Amplifiers, AmplifiersError> load(const std::filesystem::path& path);
  // Saved atomically: the file holds the old or the new list, never part of one.
  std::expected<void, AmplifiersError> save(const std::filesystem::path& path) const;

  // The list form read at the reader's position (a member of a request body: errors name
  // the member's path and the failing element's index).
  static json::Result<Amplifiers> deserialize(json::Reader& r);
  // The list form from a document's text (nothing may follow the array but white space) or
  // from a value already parsed. Elements refused by `add_with` are dropped silently.
  static json::Result<Amplifiers> from_text(std::string_view text);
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

// The name-cleaning rule of every store: Unicode white space trimmed, control characters
// dropped, then at most `max` characters kept (each step once, in that order).
std::string clean(std::string_view text, std::size_t max);

// Generic JSON values (sorted keys).
nlohmann::json patches_to_value(const std::vector<ChannelPatch>& patches);
nlohmann::json mix_inputs_to_value(const std::vector<MixInput>& inputs);
// The amplifier list as entry objects, defaults left out (the peer messages carry it).
nlohmann::json list_to_json(const std::vector<AmpEntry>& entries);
// The engine's report on its amplifiers, one object per element in the given order.
nlohmann::json amp_infos_to_value(const std::vector<ndi::AmpInfo>& infos);

// Adds one sample of one input into a planar bus (channel k, sample i at k * stride + i).
// Writes that fall outside the bus (`bus_len`) or at channel >= `channels` are skipped.
void mix_place(float* bus, std::size_t bus_len, std::size_t stride, std::size_t sample, std::size_t channels,
               const float* values, std::size_t value_count, const MixInput& input);

}  // namespace vestrel::amplifiers
