// Tally collection: mixer kinds and addresses.
#include "tally/tally.hpp"

#include "util/utf8.hpp"

namespace vestrel {

// Turns mixer kinds into names and back and completes vMix addresses; the two name lists must
// agree, or a name written here is not read back.
std::string_view switcher_kind_name(SwitcherKind k) {
  switch (k) {
    case SwitcherKind::None: return "none";
    case SwitcherKind::Vmix: return "vmix";
    case SwitcherKind::Obs: return "obs";
    case SwitcherKind::Tricaster: return "tricaster";
  }
  return "none";
}

json::Status json_read(json::Reader& r, SwitcherKind& k) {
  return r.enumeration(k, {{"none", SwitcherKind::None},
                           {"vmix", SwitcherKind::Vmix},
                           {"obs", SwitcherKind::Obs},
                           {"tricaster", SwitcherKind::Tricaster}});
}

}  // namespace vestrel

namespace vestrel::tally {

std::string normalize_vmix_addr(std::string_view text) {
  std::string t(util::trim(text));
  // Any colon counts as a port given: "studio" becomes "studio:8099", "studio:9000" stays.
  if (t.find(':') == std::string::npos) t += ":8099";
  return t;
}

}  // namespace vestrel::tally
