// The box-level high-availability record: role, peer, shared secret, standby flag, peer health,
// mirror generation, registered processing nodes and the slot of the peer sync task.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/failover_role.hpp"
#include "util/task.hpp"

namespace vestrel {

struct AppState;

struct FailoverStatus {
  FailoverRole role = FailoverRole::Standalone;
  bool standby = false;
  std::string peer_addr;
  bool peer_up = false;
  bool in_sync = false;
  bool operator==(const FailoverStatus&) const = default;
};

struct NodeInfo {
  std::string addr;
  std::string role;
  std::uint32_t capacity = 0;
  bool operator==(const NodeInfo&) const = default;
};

class FailoverManager {
 public:
  static std::shared_ptr<FailoverManager> create(FailoverRole role, std::string peer_addr, std::string peer_secret);
  FailoverManager(FailoverRole role, std::string peer_addr, std::string peer_secret);

  FailoverRole role() const;
  FailoverStatus status() const;
  // Standby follows the role; standalone and processor clear the peer health flags.
  void set_role(FailoverRole role, std::string peer_addr, std::string peer_secret);
  bool runtime_state() const;
  void set_runtime_state(bool standby);
  void set_peer_health(bool peer_up, bool in_sync);
  void note_mirror_applied(std::uint64_t generation);
  std::string peer_secret() const;
  void register_node(std::string id, NodeInfo info);
  // Sorted by node id.
  std::vector<std::pair<std::string, NodeInfo>> nodes() const;
  std::atomic<std::uint64_t>& generation() { return generation_; }

  // Aborts the running peer sync task; a new one would start unless the box is standalone
  // without a secret. The sync task itself is not built yet, so the slot stays empty.
  void respawn_sync(AppState state);
  // Aborts the peer sync task without waiting.
  void stop_sync();

 private:
  struct Inner {
    FailoverRole role;
    std::string peer_addr;
    std::string peer_secret;
    bool standby;
    bool peer_up = false;
    bool in_sync = false;
  };
  mutable std::mutex inner_mutex_;
  Inner inner_;
  std::mutex sync_mutex_;
  util::TaskHandle sync_task_;
  std::atomic<std::uint64_t> generation_{0};
  mutable std::mutex nodes_mutex_;
  std::unordered_map<std::string, NodeInfo> nodes_;
};

namespace failover {
// {"in_sync", "peer_addr", "peer_up", "role", "state"}, sorted; never the secret.
nlohmann::json status_to_json(const FailoverStatus& s);
}  // namespace failover

}  // namespace vestrel
