// The tally manager: runs at most one tally collector, the one of the settings' tally target,
// and owns the `connected` flag the collectors report the switcher's reachability through.
#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "config/settings.hpp"
#include "app/state.hpp"
#include "tally/model.hpp"
#include "util/async_mutex.hpp"
#include "util/task.hpp"
#include "util/wait_clock.hpp"

namespace vestrel {

class TallyManager {
 public:
  static std::shared_ptr<TallyManager> create(std::shared_ptr<ndi::NdiBackend> backend, Shared<TallyState> tally,
                                              EventSender events,
                                              std::shared_ptr<util::WaitClock> clock = util::steady_wait_clock());

  // Stops the running collector and waits for its end, clears the tally, and starts the
  // collector of the target's kind on the caller's executor. Retargets run one at a time in
  // the order they were called, so the last call's collector is the one that runs, and no
  // write of a stopped collector can land after the clear.
  boost::asio::awaitable<void> set_target(TallyTarget target);
  // Aborts the running collector without waiting; the tally and `connected` stay as they are.
  // No collector starts after it.
  void shutdown();

  bool connected() const { return connected_->load(); }
  // The switcher address of the current target ("host:port", or the host when it carries a
  // ":"), none for kind none.
  std::optional<std::string> switcher_address() const;

  TallyManager(std::shared_ptr<ndi::NdiBackend> backend, Shared<TallyState> tally, EventSender events,
               std::shared_ptr<util::WaitClock> clock);

 private:
  std::shared_ptr<ndi::NdiBackend> backend_;
  Shared<TallyState> tally_;
  EventSender events_;
  std::shared_ptr<std::atomic<bool>> connected_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<util::WaitClock> clock_;
  util::AsyncMutex retarget_;
  mutable std::mutex mutex_;
  util::TaskHandle task_;
  std::optional<std::string> address_;
  bool stopped_ = false;
};

namespace tally {
// The address a collector connects to: the host unchanged when it holds a ":", else host:port.
std::string switcher_address(const TallyTarget& target);
}  // namespace tally

}  // namespace vestrel
