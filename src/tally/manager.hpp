// The tally manager: runs at most one tally collector, the one of the settings' tally target,
// and owns the `connected` flag the collectors report the switcher's reachability through.
#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "config/settings.hpp"
#include "app/state.hpp"
#include "tally/model.hpp"
#include "util/task.hpp"

namespace vestrel {

class TallyManager {
 public:
  static std::shared_ptr<TallyManager> create(std::shared_ptr<ndi::NdiBackend> backend, Shared<TallyState> tally,
                                              EventSender events);

  // Stops the running collector, clears the tally, and starts the collector of the target's
  // kind. Never suspends.
  void set_target(const TallyTarget& target);
  // Aborts the running collector; the tally and `connected` stay as they are.
  void shutdown();

  bool connected() const { return connected_->load(); }
  // The switcher address of the current target ("host:port", or the host when it carries a
  // ":"), none for kind none. The collectors are not built yet: the target is kept, nothing
  // connects.
  std::optional<std::string> switcher_address() const;

  TallyManager(std::shared_ptr<ndi::NdiBackend> backend, Shared<TallyState> tally, EventSender events);

 private:
  std::shared_ptr<ndi::NdiBackend> backend_;
  Shared<TallyState> tally_;
  EventSender events_;
  std::shared_ptr<std::atomic<bool>> connected_ = std::make_shared<std::atomic<bool>>(false);
  mutable std::mutex mutex_;
  util::TaskHandle task_;
  std::optional<std::string> address_;
};

namespace tally {
// The address a collector connects to: the host unchanged when it holds a ":", else host:port.
std::string switcher_address(const TallyTarget& target);
}  // namespace tally

}  // namespace vestrel
