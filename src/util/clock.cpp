// The system's wall clock in whole seconds.
#include "util/clock.hpp"

namespace vestrel::util {

std::uint64_t now_unix() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

}  // namespace vestrel::util
