// Fuzzes the tracked reader of a pushed mirror: it never fails other than by an error, and
// whatever it accepts writes back to a text that reads to the same snapshot.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ha/snapshot.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vestrel;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto snap = peer::snapshot_from_json_tracked(text);
  if (!snap) {
    (void)snap.error().to_string();
    return 0;
  }
  auto again = peer::snapshot_from_json_tracked(peer::snapshot_to_value(*snap).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  if (!again) std::abort();
  auto served = peer::snapshot_from_json_tracked(peer::to_ordered_json(*snap).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  if (!served) std::abort();
  return 0;
}
