// The open-file limit and the errors of running out of descriptors.
#include "util/descriptors.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/udp.hpp>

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

void reserve_socket_records(const boost::asio::any_io_executor& ex, std::size_t n) {
  // Half of what may be open: the reservation never takes descriptors start-up still needs.
  if (const auto limit = open_file_limit()) n = std::min<std::size_t>(n, *limit / 2);
  std::vector<boost::asio::ip::udp::socket> sockets;
  sockets.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    boost::system::error_code ec;
    sockets.emplace_back(ex).open(boost::asio::ip::udp::v4(), ec);
    if (ec) break;
  }
}

bool out_of_descriptors(const boost::system::error_code& ec) {
  return ec == boost::asio::error::no_descriptors || (ec.category() == boost::system::system_category() && ec.value() == ENFILE);
}

}  // namespace vestrel::util
