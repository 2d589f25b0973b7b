// UUID generation over Boost.UUID.
#include "util/uuid.hpp"

#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace vestrel::util {

// Wraps two Boost generators: the name-based one is built once and shared by all threads, while
// the random one keeps changing state, so each thread has its own.
std::string uuid_v5_dns(std::string_view name) {
  static const boost::uuids::name_generator_sha1 gen(boost::uuids::ns::dns());
  return boost::uuids::to_string(gen(name.data(), name.size()));
}

std::string uuid_v4() {
  thread_local boost::uuids::random_generator gen;
  return boost::uuids::to_string(gen());
}

}  // namespace vestrel::util
