// The vision mixer that supplies tally, as the settings name it, and the vMix address form.
#pragma once
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "util/names.hpp"

namespace vestrel {

// Which vision mixer supplies tally.
enum class SwitcherKind { None, Vmix, Obs, Tricaster };

inline constexpr auto kSwitcherKindNames = util::name_table<SwitcherKind>(
    {{"none", SwitcherKind::None}, {"vmix", SwitcherKind::Vmix}, {"obs", SwitcherKind::Obs}, {"tricaster", SwitcherKind::Tricaster}});

// "none", "vmix", "obs", "tricaster".
std::string_view switcher_kind_name(SwitcherKind k);
json::Status json_read(json::Reader& r, SwitcherKind& k);

}  // namespace vestrel

namespace vestrel::tally {

// Trimmed; ":8099" (the vMix TCP API's port) appended when it holds no ":".
std::string normalize_vmix_addr(std::string_view text);

}  // namespace vestrel::tally
