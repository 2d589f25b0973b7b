// Fuzzes the tracked reader of a pushed mirror: it never fails other than by an error; whatever
// it accepts is written by the direct writers exactly as JSON value trees write it, and both
// texts read back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ha/snapshot.hpp"
#include "../tests/support/snapshot_reference.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vestrel;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto snap = peer::snapshot_from_json_tracked(text);
  if (!snap) {
    (void)snap.error().to_string();
    return 0;
  }
  const std::string pushed = peer::snapshot_to_text(*snap);
  const std::string served = peer::snapshot_to_ordered_text(*snap);
  if (pushed != peer::reference::pushed_text(*snap) || served != peer::reference::served_text(*snap)) std::abort();
  if (!peer::snapshot_from_json_tracked(pushed) || !peer::snapshot_from_json_tracked(served)) std::abort();
  return 0;
}
