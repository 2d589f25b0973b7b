// SipHash-1-3 with a 64-bit result: a keyed hash, stable across machines and restarts, for
// content versions that clients compare.
#pragma once
#include <array>
#include <cstdint>
#include <string_view>

namespace vestrel::util {

std::uint64_t siphash13(const std::array<std::uint8_t, 16>& key, std::string_view data);

}  // namespace vestrel::util
