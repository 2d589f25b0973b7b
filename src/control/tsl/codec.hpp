// TSL UMD version 3.1 messages for the numbered sources: one 18-byte message per display
// address (the source's slot), its label the source's NDI name, its lamps program and preview.
#pragma once
#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "app/state.hpp"

namespace vestrel::ndi {
class NdiBackend;
}

namespace vestrel {
class SourceSlots;
struct TallyState;
}  // namespace vestrel

namespace vestrel::tsl {

inline constexpr std::size_t kMessageSize = 18;
// Display addresses 0 to 126; slots above are never sent.
inline constexpr std::size_t kMaxAddress = 126;
using Message = std::array<std::uint8_t, kMessageSize>;

// 0x80 + address, the control byte (tally 1 = program, tally 2 = preview, brightness 3), then
// the first 16 bytes of the label, printable ASCII kept, every other byte '?', padded with spaces.
Message encode_umd(std::uint8_t address, bool program, bool preview, std::string_view label);

// One message per numbered source on the network, in the engine's order; the router's own
// outputs (by the engine's destination names) and sources without a slot, or in a slot above
// 126, are left out. Numbers nothing.
std::vector<Message> build_umd_batch(ndi::NdiBackend& engine, const Shared<SourceSlots>& slots,
                                     const Shared<TallyState>& tally);

}  // namespace vestrel::tsl
