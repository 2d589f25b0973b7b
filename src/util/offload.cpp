// The pool behind `util::offload`.
#include "util/offload.hpp"

namespace vestrel::util {

boost::asio::thread_pool& offload_pool() {
  static boost::asio::thread_pool pool(2);
  return pool;
}

}  // namespace vestrel::util
