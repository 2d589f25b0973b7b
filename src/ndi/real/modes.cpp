// Output modes: switching a destination between its routing sender (follow) and a managed
// pump (breakaway, audio only, video only), and the plan of that pump.
#include <algorithm>

#include <fmt/format.h>

#include "ndi/real/da_channel.hpp"
#include "ndi/real/log_target.hpp"
#include "ndi/real/real_backend.hpp"
#include "util/log.hpp"
#include "util/quoted.hpp"

namespace vestrel::ndi::real {

namespace {

// The bus a breakaway mix needs: 2 channels at least, each input as wide as the channels it
// reaches. Summed in 32 bits and capped at the bus, so that no width wraps.
std::uint16_t mix_width(const std::vector<MixInput>& inputs) {
  std::uint32_t width = 2;
  for (const auto& input : inputs) {
    std::uint32_t w;
    if (input.map.empty()) {
      w = std::uint32_t{input.out_channel} + 2;
    } else {
      std::uint32_t widest = 0;
      for (const auto& p : input.map) widest = std::max<std::uint32_t>(widest, p.out_ch);
      w = widest + 1;
    }
    width = std::max(width, w);
  }
  return static_cast<std::uint16_t>(std::min<std::uint32_t>(width, kMaxAudioChannels));
}

}  // namespace

AmpEntry managed_pump_entry(std::string_view dest, std::string_view source, OutputMode mode,
                            std::string_view audio_source, const std::vector<ChannelPatch>& audio_map,
                            const std::vector<MixInput>& audio_extra) {
  AmpEntry entry;
  entry.name = std::string(dest);
  entry.source = std::string(source);
  auto& p = entry.params;
  switch (mode) {
    case OutputMode::Breakaway:
      if (!audio_extra.empty()) {
        p.kind = AmpKind::Mix;
        p.audio = AudioOp::Passthrough;
        MixInput first;
        first.source = std::string(audio_source);
        first.out_channel = 0;
        first.map = audio_map;
        p.mix_inputs.push_back(std::move(first));
        p.mix_inputs.insert(p.mix_inputs.end(), audio_extra.begin(), audio_extra.end());
        p.out_channels = mix_width(p.mix_inputs);
      } else {
        p.kind = AmpKind::AudioMux;
        p.audio = AudioOp::Embed;
        p.aux_source = std::string(audio_source);
        p.embed_map = audio_map;
      }
      p.streams = StreamSel::Both;
      break;
    case OutputMode::AudioOnly:
      p.kind = AmpKind::Remux;
      p.streams = StreamSel::AudioOnly;
      break;
    case OutputMode::VideoOnly:
      p.kind = AmpKind::Remux;
      p.streams = StreamSel::VideoOnly;
      break;
    case OutputMode::Follow:
      break;
  }
  return entry;
}

// What the runtime refuses would otherwise reach only the caller's reply.
void log_output_refused(std::string_view dest, OutputMode mode, const NdiError& error) {
  if (error.kind == NdiError::Kind::Runtime)
    log::error(kTarget, "failed to start the destination's output", {{"dest", dest}, {"mode", output_mode_name(mode)}, {"error", error.message()}});
}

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
      if (auto made = instance->activate(); !made) {
        log_output_refused(dest, mode, made.error());
        return made;
      }
    if (!routed) return instance->clear();
    return instance->change_to(*routed, source_address(*routed));
  }

  if (!routed) {
    return std::unexpected(
        NdiError::rejected("route a source to " + util::quoted(dest) + " before setting its output mode"));
  }
  std::optional<std::string> kept_audio;
  std::vector<ChannelPatch> kept_map;
  std::vector<MixInput> kept_extra;
  if (mode == OutputMode::Breakaway) {
    if (!audio_source) return std::unexpected(NdiError::rejected("breakaway requires an audio source"));
    if (auto bounded = check_bus(audio_map, extra); !bounded) return bounded;
    kept_audio = audio_source;
    kept_map = audio_map;
    kept_extra = extra;
  }
  // What the destination carries now, to be put back should the new pump not come up.
  const auto before = instance->state();
  const bool on_air = instance->has_sender() || instance->has_managed();
  // The outgoing sender of the name goes before the incoming one is created.
  instance->drop_managed_channel();
  instance->deactivate();
  if (!advertising_.load()) {
    instance->put_managed(nullptr, mode, std::move(kept_audio), std::move(kept_map), std::move(kept_extra));
    return {};
  }
  auto pump = make_managed_channel(dest, *routed, mode, kept_audio.value_or(""), kept_map, kept_extra);
  if (!pump) {
    log_output_refused(dest, mode, pump.error());
    // All or nothing: the destination gets back the output and mode it had before the error
    // is answered.
    if (on_air) restore_output(*instance, before, pump.error());
    return std::unexpected(pump.error());
  }
  instance->put_managed(std::move(*pump), mode, std::move(kept_audio), std::move(kept_map), std::move(kept_extra));
  return {};
}

NdiResult<std::unique_ptr<DaChannel>> RealBackend::make_managed_channel(std::string_view dest, std::string_view source,
                                                                        OutputMode mode, std::string_view audio_source,
                                                                        const std::vector<ChannelPatch>& audio_map,
                                                                        const std::vector<MixInput>& audio_extra) {
  if (mode == OutputMode::Follow) return std::unexpected(NdiError::runtime("Follow has no managed pump"));
  if (shut_down_.load()) return std::unexpected(NdiError::unavailable("the NDI engine is shut down"));
  auto entry = managed_pump_entry(dest, source, mode, audio_source, audio_map, audio_extra);
  if (entry.params.kind == AmpKind::Mix) return DaChannel::create_mix(*ndi_, entry, false, dest, silence_limit());
  return DaChannel::create(*ndi_, entry, false, dest, silence_limit());
}

bool RealBackend::restore_output(RoutingInstance& instance, const RoutingInstance::State& before, const NdiError& why) {
  NdiResult<> back;
  if (before.output_mode == OutputMode::Follow) {
    back = instance.activate();
    if (back) back = before.source ? instance.change_to(*before.source, source_address(*before.source)) : instance.clear();
  } else if (before.source) {
    auto pump = make_managed_channel(instance.name(), *before.source, before.output_mode, before.audio_source.value_or(""),
                                     before.audio_map, before.audio_extra);
    if (pump) {
      instance.put_managed(std::move(*pump), before.output_mode, before.audio_source, before.audio_map,
                           before.audio_extra);
    } else {
      back = std::unexpected(pump.error());
    }
  }
  if (back) return true;
  // The mode and source stay as they were, so that a later change builds from them.
  instance.put_managed(nullptr, before.output_mode, before.audio_source, before.audio_map, before.audio_extra);
  // A change that met the engine's shutdown: every output is going anyway, and this is no fault.
  if (shut_down_.load()) {
    log::debug(kTarget, "output not put back: the NDI engine is shutting down",
               {{"dest", instance.name()}, {"error", why.message()}});
    return false;
  }
  log::error(kTarget, "destination is off the network: its output could not be put back",
             {{"dest", instance.name()}, {"error", why.message()}, {"restore_error", back.error().message()}});
  return false;
}

}  // namespace vestrel::ndi::real
