// The tally mixer kinds and the vMix address form.
#include "config/switcher.hpp"

#include "util/text.hpp"

namespace vestrel {

std::string_view switcher_kind_name(SwitcherKind k) { return kSwitcherKindNames.name(k); }

json::Status json_read(json::Reader& r, SwitcherKind& k) { return r.enumeration(k, kSwitcherKindNames); }

}  // namespace vestrel

namespace vestrel::tally {

std::string normalize_vmix_addr(std::string_view text) {
  std::string t(util::trim(text));
  if (t.find(':') == std::string::npos) t += ":8099";
  return t;
}

}  // namespace vestrel::tally
