// Output modes: switching a destination between its routing sender (follow) and a managed
// pump (breakaway, audio only, video only), and the plan of that pump.
#include <fmt/format.h>

#include "ndi/real/da_channel.hpp"
#include "ndi/real/real_backend.hpp"
#include "util/quoted.hpp"

namespace vestrel::ndi::real {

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
