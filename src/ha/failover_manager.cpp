// The failover manager's rules: standby follows the role, role changes clear peer health where
// there is no pair.
#include "ha/failover_manager.hpp"

#include <algorithm>

#include "app/state.hpp"

namespace vestrel {

std::shared_ptr<FailoverManager> FailoverManager::create(FailoverRole role, std::string peer_addr,
                                                         std::string peer_secret) {
  return std::make_shared<FailoverManager>(role, std::move(peer_addr), std::move(peer_secret));
}

FailoverManager::FailoverManager(FailoverRole role, std::string peer_addr, std::string peer_secret)
    : inner_{role, std::move(peer_addr), std::move(peer_secret), role == FailoverRole::Backup} {}

FailoverRole FailoverManager::role() const {
  std::lock_guard lock(inner_mutex_);
  return inner_.role;
}

FailoverStatus FailoverManager::status() const {
  std::lock_guard lock(inner_mutex_);
  return {inner_.role, inner_.standby, inner_.peer_addr, inner_.peer_up, inner_.in_sync};
}

void FailoverManager::set_role(FailoverRole role, std::string peer_addr, std::string peer_secret) {
  std::lock_guard lock(inner_mutex_);
  inner_.role = role;
  inner_.peer_addr = std::move(peer_addr);
  inner_.peer_secret = std::move(peer_secret);
  inner_.standby = role == FailoverRole::Backup;
  if (role == FailoverRole::Standalone || role == FailoverRole::Processor) {
    inner_.peer_up = false;
    inner_.in_sync = false;
  }
}

bool FailoverManager::runtime_state() const {
  std::lock_guard lock(inner_mutex_);
  return inner_.standby;
}

void FailoverManager::set_runtime_state(bool standby) {
  std::lock_guard lock(inner_mutex_);
  inner_.standby = standby;
}

void FailoverManager::set_peer_health(bool peer_up, bool in_sync) {
  std::lock_guard lock(inner_mutex_);
  inner_.peer_up = peer_up;
  inner_.in_sync = in_sync;
}

void FailoverManager::note_mirror_applied(std::uint64_t generation) {
  generation_.store(generation);
  std::lock_guard lock(inner_mutex_);
  inner_.peer_up = true;
  inner_.in_sync = true;
}

std::string FailoverManager::peer_secret() const {
  std::lock_guard lock(inner_mutex_);
  return inner_.peer_secret;
}

void FailoverManager::register_node(std::string id, NodeInfo info) {
  std::lock_guard lock(nodes_mutex_);
  nodes_.insert_or_assign(std::move(id), std::move(info));
}

std::vector<std::pair<std::string, NodeInfo>> FailoverManager::nodes() const {
  std::vector<std::pair<std::string, NodeInfo>> out;
  {
    std::lock_guard lock(nodes_mutex_);
    out.assign(nodes_.begin(), nodes_.end());
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

void FailoverManager::respawn_sync(AppState) {
  util::TaskHandle old;
  {
    std::lock_guard lock(sync_mutex_);
    old = std::exchange(sync_task_, util::TaskHandle{});
  }
  old.abort();
  // The peer sync task starts here (unless standalone without a secret) once it exists.
}

void FailoverManager::stop_sync() {
  util::TaskHandle old;
  {
    std::lock_guard lock(sync_mutex_);
    old = std::exchange(sync_task_, util::TaskHandle{});
  }
  old.abort();
}

namespace failover {

nlohmann::json status_to_json(const FailoverStatus& s) {
  return {{"in_sync", s.in_sync},
          {"peer_addr", s.peer_addr},
          {"peer_up", s.peer_up},
          {"role", std::string(role_name(s.role))},
          {"state", s.standby ? "standby" : "active"}};
}

}  // namespace failover

}  // namespace vestrel
