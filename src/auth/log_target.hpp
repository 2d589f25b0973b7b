// The log target of authentication's messages, one for all its files (they share a unit in a unity build).
#pragma once
#include <string_view>

namespace vestrel::auth {
inline constexpr std::string_view kTarget = "vestrel::auth";
}
