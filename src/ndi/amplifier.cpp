// The amplifier definition's names and its one-line summary.
#include "ndi/amplifier.hpp"

#include <fmt/format.h>

namespace vestrel {

// Maps the amplifier's choices to names and back through shared tables, so reading and writing use
// the same spelling. The summary branches on the kind first and reads only the parameters that
// kind uses; an audio mux branches again on its operation, and a remap on its fold.
std::string_view amp_kind_name(AmpKind k) { return kAmpKindNames.name(k); }
std::string_view audio_op_name(AudioOp a) { return kAudioOpNames.name(a); }
std::string_view stream_sel_name(StreamSel s) { return kStreamSelNames.name(s); }

json::Status json_read(json::Reader& r, AmpKind& k) { return r.enumeration(k, kAmpKindNames); }
json::Status json_read(json::Reader& r, AudioOp& a) { return r.enumeration(a, kAudioOpNames); }
json::Status json_read(json::Reader& r, StreamSel& s) { return r.enumeration(s, kStreamSelNames); }

std::string AmpEntry::summary() const {
  const auto& p = params;
  switch (p.kind) {
    case AmpKind::Amplifier: return "passthrough";
    case AmpKind::AudioMux:
      switch (p.audio) {
        // Leaves only the inner switch, to reach the shared "audio passthrough" return below it.
        case AudioOp::Passthrough: break;
        case AudioOp::Embed:
          // An empty map gives no count. Otherwise the count is of patches, not distinct channels:
          // one input patched to two outputs reads "2 ch routed".
          if (p.embed_map.empty()) return "embed audio from " + p.aux_source;
          return fmt::format("embed audio from {} ({} ch routed)", p.aux_source, p.embed_map.size());
        case AudioOp::Remap:
          switch (p.downmix) {
            case Downmix::Stereo: return "downmix \u2192 stereo";
            case Downmix::Mono: return "downmix \u2192 mono";
            case Downmix::SwapLr: return "swap L/R";
          }
          // Anything that is not a known fold leaves the audio as it is.
          break;
        case AudioOp::Strip: return "strip audio";
      }
      return "audio passthrough";
    case AmpKind::Mix: {
      auto n = p.mix_inputs.size();
      // Only exactly one input drops the plural, so an empty list reads "mix 0 inputs".
      return fmt::format("mix {} input{} \u2192 {} ch", n, n == 1 ? "" : "s", p.out_channels);
    }
    case AmpKind::Remux: {
      std::string_view streams;
      switch (p.streams) {
        case StreamSel::Both: streams = "video + audio"; break;
        case StreamSel::VideoOnly: streams = "video only"; break;
        case StreamSel::AudioOnly: streams = "audio only"; break;
        case StreamSel::Split: streams = "split V/A"; break;
      }
      // Groups are appended only when set, as in "split V/A · groups: studio".
      if (p.groups.empty()) return std::string(streams);
      return fmt::format("{} \u00b7 groups: {}", streams, p.groups);
    }
  }
  // Reached only when `kind` holds a value outside its enumerators.
  return "passthrough";
}

}  // namespace vestrel
