// The audio records that amplifiers and breakaway destinations share: where each audio
// channel goes (ChannelPatch), fixed folding rules (Downmix), inputs added into a
// multichannel bus (MixInput), their JSON forms, and the placement kernel `mix_place`.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/json.hpp"
#include "util/names.hpp"

namespace vestrel {

// One input channel to one output channel of the bus (absolute, zero-based).
struct ChannelPatch {
  std::uint16_t in_ch = 0;
  std::uint16_t out_ch = 0;
  bool operator==(const ChannelPatch&) const = default;
};

enum class Downmix { Stereo, Mono, SwapLr };

inline constexpr auto kDownmixNames =
    util::name_table<Downmix>({{"stereo", Downmix::Stereo}, {"mono", Downmix::Mono}, {"swap_lr", Downmix::SwapLr}});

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

}  // namespace vestrel

namespace vestrel::ndi {

// Generic JSON values (sorted keys).
nlohmann::json patches_to_value(const std::vector<ChannelPatch>& patches);
nlohmann::json mix_inputs_to_value(const std::vector<MixInput>& inputs);

// Adds one sample of one input into a planar bus (channel k, sample i at k * stride + i).
// Writes that fall outside the bus (`bus_len`) or at channel >= `channels` are skipped.
void mix_place(float* bus, std::size_t bus_len, std::size_t stride, std::size_t sample, std::size_t channels,
               const float* values, std::size_t value_count, const MixInput& input);

}  // namespace vestrel::ndi
