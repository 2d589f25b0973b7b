// The amplifier bank: every amplifier definition the engine was given, and the channel that
// runs for each one that runs on this box.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "ndi/amplifier.hpp"
#include "ndi/real/da_channel.hpp"

namespace vestrel::ndi::real {

struct DaBank {
  // Each map has its own lock; only the listing holds both, taking `live` first.
  mutable std::shared_mutex configs_mutex;
  std::map<std::string, AmpEntry, std::less<>> configs;
  mutable std::shared_mutex live_mutex;
  std::map<std::string, std::unique_ptr<DaChannel>, std::less<>> live;

  // Output names of the running channels.
  std::vector<std::string> live_names() const;
  // Tears every running channel down; the definitions stay. Every stop flag is set before
  // the first join, so shutdown waits one capture time-out, not one per channel.
  void clear();
};

}  // namespace vestrel::ndi::real
