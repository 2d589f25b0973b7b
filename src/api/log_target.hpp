// The log target of the API's messages, one for all its files (they share a unit in a unity build).
#pragma once
#include <string_view>

namespace vestrel::api {
inline constexpr std::string_view kTarget = "vestrel::api";
}
