// The open-file limit and the errors of running out of descriptors.
#include "util/descriptors.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "util/atomic_file.hpp"

namespace vestrel::util {

OpenFileLimit raise_open_file_limit() {
  OpenFileLimit out;
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    out.error = os_error_text(errno);
    return out;
  }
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
  b.reserve = std::clamp<std::size_t>(clamp(limit / 4), kReserveLeast, kReserveMost);
  const unsigned long long clients = limit > b.reserve ? limit - b.reserve : 0;
  if (control_ports > 0) {
    const unsigned long long share = clients / 4 / control_ports;
    b.control = std::max(kControlLeast, clamp(std::min<unsigned long long>(share, kControlClientsMost)));
    b.lowered = b.control < kControlClientsMost;
  }
  const unsigned long long taken = static_cast<unsigned long long>(b.control) * control_ports;
  b.http = std::max(kHttpLeast, clamp(clients > taken ? clients - taken : 0));
  // HTTP at a limit with room for everything serves more than a control port's full cap.
  if (b.http < kControlClientsMost) b.lowered = true;
  return b;
}

void reserve_socket_records(const boost::asio::any_io_executor& ex, std::size_t n) {
  if (const auto limit = open_file_limit()) n = std::min(n, budget_descriptors(*limit, kControlPortsMost).http);
  // Copies of one descriptor of /dev/null: the event loop makes its record for each as for a
  // socket (and, since the device cannot be watched, asks the kernel nothing more), at a small
  // part of what opening sockets costs.
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null < 0) return;
  std::vector<boost::asio::posix::stream_descriptor> records;
  records.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const int fd = ::fcntl(null, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) break;
    boost::system::error_code ec;
    records.emplace_back(ex).assign(fd, ec);
    if (ec) {
      ::close(fd);
      break;
    }
  }
  ::close(null);
}

bool out_of_descriptors(const boost::system::error_code& ec) {
  return ec == boost::asio::error::no_descriptors || (ec.category() == boost::system::system_category() && ec.value() == ENFILE);
}

}  // namespace vestrel::util
