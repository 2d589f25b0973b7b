// The open-file limit and the errors of running out of descriptors.
#include "util/descriptors.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include <boost/asio/error.hpp>

#include "util/atomic_file.hpp"

namespace vestrel::util {

OpenFileLimit raise_open_file_limit() {
  OpenFileLimit out;
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    out.error = os_error_text(errno);
    return out;
  }
  // From here `in_force` has a value. It stays the old soft limit when the raise below fails, so
  // the caller then gets both a usable limit and the error.
  out.soft = lim.rlim_cur;
  out.hard = lim.rlim_max;
  out.in_force = lim.rlim_cur;
  if (lim.rlim_cur == lim.rlim_max) return out;
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
    out.error = os_error_text(errno);
  } else {
    out.in_force = lim.rlim_max;
  }
  return out;
}

std::optional<unsigned long long> open_file_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return std::nullopt;
  return lim.rlim_cur;
}

DescriptorBudget budget_descriptors(unsigned long long limit, std::size_t control_ports) {
  constexpr unsigned long long kMax = std::numeric_limits<std::size_t>::max();
  const auto clamp = [&](unsigned long long v) { return static_cast<std::size_t>(std::min(v, kMax)); };
  DescriptorBudget b;
  // A limit of 64 gives 16, lifted to `kReserveLeast` (32); a limit of 4096 gives 1024, cut to
  // `kReserveMost` (256).
  b.reserve = std::clamp<std::size_t>(clamp(limit / 4), kReserveLeast, kReserveMost);
  const unsigned long long clients = limit > b.reserve ? limit - b.reserve : 0;
  if (control_ports > 0) {
    // With a limit of 1024 and two ports, 768 descriptors are left for clients, so each port gets
    // 768 / 4 / 2 = 96 and HTTP the remaining 576. The check above also keeps this from dividing
    // by zero.
    const unsigned long long share = clients / 4 / control_ports;
    b.control = std::max(kControlLeast, clamp(std::min<unsigned long long>(share, kControlClientsMost)));
    b.lowered = b.control < kControlClientsMost;
  }
  const unsigned long long taken = static_cast<unsigned long long>(b.control) * control_ports;
  // `taken` can exceed `clients` once the port floor applies, so the subtraction is guarded
  // against wrapping round.
  b.http = std::max(kHttpLeast, clamp(clients > taken ? clients - taken : 0));
  // HTTP at a limit with room for everything serves more than a control port's full cap.
  if (b.http < kControlClientsMost) b.lowered = true;
  return b;
}

bool out_of_descriptors(const boost::system::error_code& ec) {
  // Asio's `no_descriptors` covers EMFILE; ENFILE is compared by its number, which means something
  // only within the system category.
  return ec == boost::asio::error::no_descriptors || (ec.category() == boost::system::system_category() && ec.value() == ENFILE);
}

}  // namespace vestrel::util
