// The open-file limit and the errors of running out of descriptors.
#include "util/descriptors.hpp"

#include <sys/resource.h>

#include <cerrno>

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

bool out_of_descriptors(const boost::system::error_code& ec) {
  return ec == boost::asio::error::no_descriptors || (ec.category() == boost::system::system_category() && ec.value() == ENFILE);
}

}  // namespace vestrel::util
