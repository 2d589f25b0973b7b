// The definition of one amplifier as the engine runs it: the source it re-sends, its output
// name and its treatment, with the names of the treatment's choices.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ndi/audio.hpp"
#include "util/json.hpp"
#include "util/names.hpp"

namespace vestrel {

enum class AmpKind { Amplifier, AudioMux, Mix, Remux };
enum class AudioOp { Passthrough, Embed, Remap, Strip };
enum class StreamSel { Both, VideoOnly, AudioOnly, Split };

inline constexpr auto kAmpKindNames = util::name_table<AmpKind>(
    {{"amplifier", AmpKind::Amplifier}, {"audio_mux", AmpKind::AudioMux}, {"mix", AmpKind::Mix}, {"remux", AmpKind::Remux}});
inline constexpr auto kAudioOpNames = util::name_table<AudioOp>(
    {{"passthrough", AudioOp::Passthrough}, {"embed", AudioOp::Embed}, {"remap", AudioOp::Remap}, {"strip", AudioOp::Strip}});
inline constexpr auto kStreamSelNames = util::name_table<StreamSel>({{"both", StreamSel::Both},
                                                                      {"video_only", StreamSel::VideoOnly},
                                                                      {"audio_only", StreamSel::AudioOnly},
                                                                      {"split", StreamSel::Split}});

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

// One amplifier: the source it re-sends, its output name and its treatment.
struct AmpEntry {
  std::string source;
  std::string name;
  AmpParams params;
  bool operator==(const AmpEntry&) const = default;

  // One line for the engine's report ("passthrough", "mix 2 inputs → 8 ch", ...).
  std::string summary() const;
};

}  // namespace vestrel
