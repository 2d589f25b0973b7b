// Processing nodes: the registration a node sends its controller, the jobs (amplifier entries
// pinned to a node) the controller hands back or pushes, and the node's apply of its jobs.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/state.hpp"
#include "router/amplifiers.hpp"
#include "util/json.hpp"

namespace vestrel::peer {

struct RegisterReq {
  std::string node_id;
  std::string addr;
  std::string role;
  std::uint32_t capacity = 0;
};
json::Status json_read(json::Reader& r, RegisterReq& req);

struct JobsReq {
  std::vector<AmpEntry> jobs;  // checked as the amplifier list reader checks them
  std::size_t received = 0;    // entries in the body, refused ones included
};
json::Status json_read(json::Reader& r, JobsReq& req);

// The amplifier entries pinned to that node id, in store order.
std::vector<AmpEntry> jobs_for(const AppState& state, std::string_view node_id);

// Replaces the amplifier list by the jobs when it differs, saves it, restarts only the channels
// whose entry changed, and publishes amplifiers_changed. Under the mirror mutex.
void apply_jobs(const AppState& state, std::vector<AmpEntry> jobs);

}  // namespace vestrel::peer
