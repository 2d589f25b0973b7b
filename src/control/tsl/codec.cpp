// TSL UMD 3.1 messages and the batch of the numbered sources.
#include "control/tsl/codec.hpp"

#include "control/companion.hpp"
#include "control/source_slots.hpp"
#include "control/view.hpp"
#include "ndi/backend.hpp"
#include "tally/model.hpp"

namespace vestrel::tsl {

// Builds the display messages for the sources the engine lists at the time of the call.
// build_umd_batch gathers sources, destinations, a tally snapshot and slot positions, then passes
// address, lamps and name to encode_umd. Nothing is kept between calls. encode_umd relies on its
// caller to keep the address within kMaxAddress.
Message encode_umd(std::uint8_t address, bool program, bool preview, std::string_view label) {
  Message m;
  m.fill(0x20);
  m[0] = static_cast<std::uint8_t>(0x80 + address);
  // Both lamps lit give 0x33, neither gives 0x30.
  m[1] = static_cast<std::uint8_t>(0x30 | (program ? 0x01 : 0) | (preview ? 0x02 : 0));
  for (std::size_t i = 0; i < 16 && i < label.size(); ++i) {
    const auto c = static_cast<std::uint8_t>(label[i]);
    m[2 + i] = c >= 0x20 && c <= 0x7e ? c : 0x3f;
  }
  return m;
}

std::vector<Message> build_umd_batch(ndi::NdiBackend& engine, const Shared<SourceSlots>& slots,
                                     const Shared<TallyState>& tally) {
  const auto sources = engine.list_sources();
  const auto dests = engine.destinations();
  std::vector<std::string> dest_names;
  companion::RoutePairs pairs;
  dest_names.reserve(dests.size());
  pairs.reserve(dests.size());
  for (const auto& d : dests) {
    dest_names.push_back(d.name);
    // A destination off the network carries nothing the switcher can take: no tally from it.
    pairs.emplace_back(d.name, d.on_network ? d.source : std::nullopt);
  }
  const TallyState on_air = tally->snapshot();
  std::vector<std::optional<std::size_t>> positions;
  positions.reserve(sources.size());
  // One read covers all the look-ups, so the positions come from a single state of the list; entry
  // i belongs to source i.
  slots->read([&](const SourceSlots& s) {
    for (const auto& src : sources) positions.push_back(s.position(src.id));
  });
  const RouterOutputs outputs(dest_names);
  const companion::SourceTallies tallies(on_air, pairs);
  std::vector<Message> batch;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    // The range test has to precede the cast to a byte, which would turn slot 256 into address 0.
    if (!positions[i] || *positions[i] > kMaxAddress || outputs.contains(sources[i].name)) continue;
    const Tally t = tallies.of(sources[i].name);
    batch.push_back(encode_umd(static_cast<std::uint8_t>(*positions[i]), t.program, t.preview, sources[i].name));
  }
  return batch;
}

}  // namespace vestrel::tsl
