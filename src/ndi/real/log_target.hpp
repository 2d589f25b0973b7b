// The log target of the NDI runtime binding's messages, one for all its files (they share a unit in a unity build).
#pragma once
#include <string_view>

namespace vestrel::ndi::real {
inline constexpr std::string_view kTarget = "vestrel::ndi";
}
