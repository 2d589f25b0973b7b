// Output modes: switching a destination between its routing sender (follow) and a managed
// pump (breakaway, audio only, video only), and the plan of that pump.
#include <fmt/format.h>

#include "ndi/real/da_channel.hpp"
#include "ndi/real/real_backend.hpp"
#include "util/quoted.hpp"

namespace vestrel::ndi::real {

namespace {

// The widest audio bus a destination can carry, as for amplifier mixes.
constexpr std::size_t kBusChannels = Amplifiers::kMaxChannels;

std::unexpected<NdiError> outside_bus(std::size_t channel) {
  return std::unexpected(
      NdiError::rejected(fmt::format("audio channel {} is outside the {}-channel bus", channel, kBusChannels)));
}

// Channel numbers come from clients as 16-bit values; a pump's bus is sized from them, so
// each place a breakaway puts audio is checked before anything is built.
NdiResult<> check_bus(const std::vector<ChannelPatch>& audio_map, const std::vector<MixInput>& extra) {
  for (const auto& p : audio_map)
    if (p.out_ch >= kBusChannels) return outside_bus(p.out_ch);
  for (const auto& input : extra) {
    if (input.map.empty()) {
      if (input.out_channel >= kBusChannels) return outside_bus(input.out_channel);
      continue;
    }
    for (const auto& p : input.map)
      if (p.out_ch >= kBusChannels) return outside_bus(p.out_ch);
  }
  return {};
}

}  // namespace

NdiResult<> RealBackend::set_output_mode(std::string_view dest, OutputMode mode,
                                         const std::optional<std::string>& audio_source,
                                         const std::vector<ChannelPatch>& audio_map,
                                         const std::vector<MixInput>& extra) {
  auto instance = router(dest);
  if (!instance) return std::unexpected(NdiError::not_found("destination " + util::quoted(dest)));
  std::lock_guard change(instance->change_mutex());
  const auto routed = instance->source();

  if (mode == OutputMode::Follow) {
    // The pump's sender carries the destination's name: it goes before the routing sender comes.
    instance->clear_managed();
    if (advertising_.load())
      if (auto made = instance->activate(); !made) return made;
    if (!routed) return instance->clear();
    return instance->change_to(*routed, source_address(*routed));
  }

  if (!routed) {
    return std::unexpected(
        NdiError::rejected("route a source to " + util::quoted(dest) + " before setting its output mode"));
  }
  if (mode == OutputMode::Breakaway) {
    if (!audio_source) return std::unexpected(NdiError::rejected("breakaway requires an audio source"));
    if (auto bounded = check_bus(audio_map, extra); !bounded) return bounded;
  }
  // Refused before anything changes: the destination keeps its routing sender and its source.
  return std::unexpected(NdiError::not_implemented("managed output pumps (breakaway, audio_only, video_only)"));
}

NdiResult<std::unique_ptr<DaChannel>> RealBackend::make_managed_channel(std::string_view, std::string_view,
                                                                        OutputMode mode, std::string_view,
                                                                        const std::vector<ChannelPatch>&,
                                                                        const std::vector<MixInput>&) {
  if (mode == OutputMode::Follow) return std::unexpected(NdiError::runtime("Follow has no managed pump"));
  return std::unexpected(NdiError::not_implemented("managed pumps"));
}

}  // namespace vestrel::ndi::real
