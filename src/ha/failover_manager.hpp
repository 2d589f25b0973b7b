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

#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "config/failover_role.hpp"
#include "util/wait_clock.hpp"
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
  static std::shared_ptr<FailoverManager> create(FailoverRole role, std::string peer_addr, std::string peer_secret,
                                                 std::shared_ptr<const util::WaitClock> clock = util::steady_wait_clock());
  FailoverManager(FailoverRole role, std::string peer_addr, std::string peer_secret,
                  std::shared_ptr<const util::WaitClock> clock = util::steady_wait_clock());

  FailoverRole role() const;
  FailoverStatus status() const;
  // Standby follows the role; standalone and processor clear the peer health flags.
  void set_role(FailoverRole role, std::string peer_addr, std::string peer_secret);
  bool runtime_state() const;
  void set_runtime_state(bool standby);
  void set_peer_health(bool peer_up, bool in_sync);
  // Records the generation (and the epoch of the box that built the mirror) and marks the
  // peer up and in sync.
  void note_mirror_applied(std::uint64_t generation, std::string epoch = {});
  // A mirror of the epoch applied last whose generation is not past the one applied: an
  // older push overtaken by a newer one, or the same one twice.
  bool mirror_is_stale(std::string_view epoch, std::uint64_t generation) const;
  // Made at start: the generations this process hands out are comparable only within it.
  const std::string& boot_epoch() const { return boot_epoch_; }
  // True only for the first sync task of this process: the one that may take its state back
  // from the peer or start as standby beside an active peer.
  bool take_first_sync_start() { return !first_sync_started_.exchange(true); }
  // Serialises every mirror apply (full, single crosspoint, jobs).
  std::mutex& mirror_mutex() { return mirror_mutex_; }
  // How many single crosspoints the peer has sent this box: a snapshot pulled while one
  // arrived may predate it.
  std::uint64_t crosspoints_received() const { return crosspoints_received_.load(); }
  void note_crosspoint_received() { crosspoints_received_.fetch_add(1); }
  const std::shared_ptr<const util::WaitClock>& clock() const { return clock_; }
  std::string peer_secret() const;
  // Replaces the entry of that id. A new id is refused (false) while the registry holds
  // kMaxNodes live nodes.
  bool register_node(std::string id, NodeInfo info);
  // The nodes that registered within kNodeExpiry, sorted by node id; older ones are dropped.
  std::vector<std::pair<std::string, NodeInfo>> nodes() const;
  static constexpr std::size_t kMaxNodes = 64;
  static constexpr std::chrono::seconds kNodeExpiry{30};
  std::atomic<std::uint64_t>& generation() { return generation_; }

  // Aborts the running peer sync task and starts a new one on the executor given here, unless
  // the box is standalone without a secret. Without an executor no task is started.
  void respawn_sync(AppState state);
  void set_executor(boost::asio::any_io_executor ex);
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
    std::string mirror_epoch;  // epoch of the last mirror applied
  };
  mutable std::mutex inner_mutex_;
  Inner inner_;
  std::mutex sync_mutex_;
  util::TaskHandle sync_task_;
  std::atomic<std::uint64_t> generation_{0};
  struct Registered {
    NodeInfo info;
    util::WaitClock::time_point seen;
  };
  void drop_expired_locked() const;
  mutable std::mutex nodes_mutex_;
  mutable std::unordered_map<std::string, Registered> nodes_;
  std::optional<boost::asio::any_io_executor> executor_;
  std::mutex mirror_mutex_;
  std::atomic<std::uint64_t> crosspoints_received_{0};
  std::shared_ptr<const util::WaitClock> clock_;
  const std::string boot_epoch_;
  std::atomic<bool> first_sync_started_{false};
};

namespace failover {
// {"in_sync", "peer_addr", "peer_up", "role", "state"}, sorted; never the secret.
nlohmann::json status_to_json(const FailoverStatus& s);
}  // namespace failover

}  // namespace vestrel
