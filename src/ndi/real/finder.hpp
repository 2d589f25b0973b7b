// The source finder: the thread "ndi-finder" that keeps the list of NDI sources on the
// network, and what it shares with the engine.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "ndi/backend.hpp"
#include "ndi/runtime.hpp"
#include "util/locked.hpp"

namespace vestrel::ndi::real {

// What the finder asks the runtime for; an absent text means no restriction.
struct FinderConfig {
  std::optional<std::string> groups;     // group names joined by ","
  std::optional<std::string> extra_ips;  // addresses joined by ","
};

struct FinderShared {
  const rt::Runtime* runtime = nullptr;  // set before the thread starts
  util::RwLocked<std::vector<SourceInfo>> sources;  // as of the finder's last pass
  std::mutex config_mutex;
  FinderConfig config;
  // Raised by every change of `config`; the finder rebuilds its find instance when it moves.
  std::atomic<std::uint64_t> generation{0};
  // Set while the runtime refuses to create a find instance.
  std::atomic<bool> failing{false};
};

// Items joined by ",", or nothing for an empty list.
std::optional<std::string> join_list(const std::vector<std::string>& items);

// The runtime's source descriptions as listed sources, in the runtime's order: unnamed ones
// skipped, invalid UTF-8 replaced, ids derived from the names.
std::vector<SourceInfo> read_sources(const rt::SourceRef* refs, std::uint32_t count);

// The finder loop; ends when a stop is requested, after its current wait or pause.
void finder_thread(std::stop_token stop, std::shared_ptr<FinderShared> shared);

}  // namespace vestrel::ndi::real
