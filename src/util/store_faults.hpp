// What start-up found wrong with the store files, kept for the life of the process so that the
// health endpoint can say it long after the log lines have scrolled away.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

namespace vestrel::util {

struct StoreFault {
  std::string store;   // "destinations", "settings", ...
  std::string path;    // the store file
  bool set_aside = false;  // unreadable: the store started from its seed or empty
  std::size_t refused = 0;  // entries left out of a file that loaded otherwise
  std::string kept;    // where the file's content was kept, or empty when no copy could be made
};

void note_store_fault(StoreFault fault);
// Every fault noted since start, in the order noted.
std::vector<StoreFault> store_faults();

}  // namespace vestrel::util
