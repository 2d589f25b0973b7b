// Naming engine threads and reporting a thread that could not be started.
#include "ndi/real/thread.hpp"

#include <pthread.h>

#include "util/atomic_file.hpp"

namespace vestrel::ndi::real {

void set_thread_name(const std::string& name) {
  auto shown = name.substr(0, 15);
  pthread_setname_np(pthread_self(), shown.c_str());
}

std::string spawn_error_text(const std::system_error& e) {
  if (e.code().category() == std::system_category() || e.code().category() == std::generic_category())
    return util::os_error_text(e.code().value());
  return e.what();
}

}  // namespace vestrel::ndi::real
