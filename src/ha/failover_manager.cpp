// The failover manager's rules: standby follows the role, role changes clear peer health where
// there is no pair.
#include "ha/failover_manager.hpp"

#include <algorithm>

#include "app/state.hpp"
#include "util/uuid.hpp"

namespace vestrel {

std::shared_ptr<FailoverManager> FailoverManager::create(FailoverRole role, std::string peer_addr,
                                                         std::string peer_secret,
                                                         std::shared_ptr<const util::WaitClock> clock) {
  return std::make_shared<FailoverManager>(role, std::move(peer_addr), std::move(peer_secret), std::move(clock));
}

FailoverManager::FailoverManager(FailoverRole role, std::string peer_addr, std::string peer_secret,
                                 std::shared_ptr<const util::WaitClock> clock)
    : inner_{role, std::move(peer_addr), std::move(peer_secret), role == FailoverRole::Backup},
      clock_(std::move(clock)),
      boot_epoch_(util::uuid_v4()) {}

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

void FailoverManager::note_mirror_applied(std::uint64_t generation, std::string epoch) {
  generation_.store(generation);
  std::lock_guard lock(inner_mutex_);
  inner_.peer_up = true;
  inner_.in_sync = true;
  inner_.mirror_epoch = std::move(epoch);
}

bool FailoverManager::mirror_is_stale(std::string_view epoch, std::uint64_t generation) const {
  if (epoch.empty()) return false;
  const std::uint64_t applied = generation_.load();
  std::lock_guard lock(inner_mutex_);
  return epoch == inner_.mirror_epoch && generation <= applied;
}

std::string FailoverManager::peer_secret() const {
  std::lock_guard lock(inner_mutex_);
  return inner_.peer_secret;
}

void FailoverManager::drop_expired_locked() const {
  const auto now = clock_->now();
  std::erase_if(nodes_, [&](const auto& kv) { return now - kv.second.seen > kNodeExpiry; });
}

bool FailoverManager::register_node(std::string id, NodeInfo info) {
  std::lock_guard lock(nodes_mutex_);
  drop_expired_locked();
  if (!nodes_.contains(id) && nodes_.size() >= kMaxNodes) return false;
  nodes_.insert_or_assign(std::move(id), Registered{std::move(info), clock_->now()});
  return true;
}

std::vector<std::pair<std::string, NodeInfo>> FailoverManager::nodes() const {
  std::vector<std::pair<std::string, NodeInfo>> out;
  {
    std::lock_guard lock(nodes_mutex_);
    drop_expired_locked();
    out.reserve(nodes_.size());
    for (const auto& [id, r] : nodes_) out.emplace_back(id, r.info);
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

void FailoverManager::set_executor(boost::asio::any_io_executor ex) {
  std::lock_guard lock(sync_mutex_);
  executor_ = std::move(ex);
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
