// The NDI discovery server that this box may run: a supervisor task that starts the
// executable as a child process, restarts it whenever it ends and stops it on cancellation,
// and the manager that owns the current arrangement and replaces it when the settings change.
//
// The child is a third-party program: it gets no descriptor but /dev/null on 0, 1 and 2, no
// VESTREL_* variable (so no token or secret), and dies with this process even on kill -9.
#pragma once
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "util/async_mutex.hpp"
#include "util/one_shot.hpp"
#include "util/task.hpp"

namespace vestrel::discovery {

struct SuperviseOptions {
  // Between an exit or a failed start and the next attempt.
  std::chrono::milliseconds restart_pause{2000};
  // Between SIGTERM and SIGKILL when stopping.
  std::chrono::milliseconds stop_grace{2000};
};

struct DiscoveryStatus {
  bool managed = false;
  bool running = false;
  std::string addr;
  bool operator==(const DiscoveryStatus&) const = default;
};

// {"addr", "managed", "running"} (generic value, sorted keys).
nlohmann::json status_to_json(const DiscoveryStatus& s);

// Starts attempts until `cancel` fires; then stops and reaps the child.
boost::asio::awaitable<void> supervise(std::filesystem::path bin, std::string addr,
                                       std::shared_ptr<std::atomic<bool>> running, util::OneShot cancel,
                                       SuperviseOptions opts);

// One arrangement: a supervised child (managed) or only an address.
class DiscoveryHandle {
 public:
  static std::shared_ptr<DiscoveryHandle> spawn(const boost::asio::any_io_executor& ex, std::filesystem::path bin,
                                                std::string addr, SuperviseOptions opts = {});
  static std::shared_ptr<DiscoveryHandle> unmanaged(std::string addr);

  const std::string addr;
  const std::shared_ptr<std::atomic<bool>> running;
  const util::OneShot cancel;
  const bool managed;

  // The supervisor task, taken out once by whoever waits for its end.
  std::optional<util::TaskHandle> take_task();

  DiscoveryHandle(std::string addr, bool managed);

 private:
  std::mutex task_mutex_;
  std::optional<util::TaskHandle> task_;
};

class DiscoveryManager {
 public:
  DiscoveryManager(boost::asio::any_io_executor ex, std::optional<std::filesystem::path> bin,
                   std::shared_ptr<DiscoveryHandle> first, SuperviseOptions opts = {});

  DiscoveryStatus status() const;
  // Stops the current arrangement (child reaped) and puts a new one in its place. Calls are
  // serialised, so overlapping changes stop every handle they replace; after `shutdown` it
  // starts nothing.
  boost::asio::awaitable<void> set_managed(bool manage, std::string addr);
  // Stops the current supervisor and waits for it; the status keeps reporting its handle.
  boost::asio::awaitable<void> shutdown();

 private:
  boost::asio::awaitable<void> stop_current();

  boost::asio::any_io_executor ex_;
  std::optional<std::filesystem::path> bin_;
  SuperviseOptions opts_;
  mutable std::mutex current_mutex_;
  std::shared_ptr<DiscoveryHandle> current_;
  util::AsyncMutex changes_;
  bool shut_down_ = false;  // guarded by changes_
};

}  // namespace vestrel::discovery

namespace vestrel {
using discovery::DiscoveryHandle;
using discovery::DiscoveryManager;
using discovery::DiscoveryStatus;
}  // namespace vestrel
