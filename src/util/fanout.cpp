// The pool behind `util::fanout_pool`.
#include "util/fanout.hpp"

#include <algorithm>
#include <thread>

namespace vestrel::util {

boost::asio::thread_pool& fanout_pool() {
  // A quarter of the processors: watchers share what the requests leave. Never torn down, so
  // that a stream still open at exit does not meet a destroyed pool.
  static auto* pool = new boost::asio::thread_pool(std::clamp(std::thread::hardware_concurrency() / 4, 1u, 4u));
  return *pool;
}

}  // namespace vestrel::util
