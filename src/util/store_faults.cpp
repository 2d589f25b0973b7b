// The process-wide list of store faults found at start-up.
#include "util/store_faults.hpp"

#include <mutex>

namespace vestrel::util {

namespace {

std::mutex faults_mutex;
std::vector<StoreFault> faults;

}  // namespace

void note_store_fault(StoreFault fault) {
  std::lock_guard lock(faults_mutex);
  faults.push_back(std::move(fault));
}

std::vector<StoreFault> store_faults() {
  std::lock_guard lock(faults_mutex);
  return faults;
}

}  // namespace vestrel::util
