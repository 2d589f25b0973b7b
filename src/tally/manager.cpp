// Retargeting the tally collector.
#include "tally/manager.hpp"

namespace vestrel {

std::shared_ptr<TallyManager> TallyManager::create(std::shared_ptr<ndi::NdiBackend> backend, Shared<TallyState> tally,
                                                   EventSender events) {
  return std::make_shared<TallyManager>(std::move(backend), std::move(tally), std::move(events));
}

TallyManager::TallyManager(std::shared_ptr<ndi::NdiBackend> backend, Shared<TallyState> tally, EventSender events)
    : backend_(std::move(backend)), tally_(std::move(tally)), events_(std::move(events)) {}

void TallyManager::set_target(const TallyTarget& target) {
  util::TaskHandle old;
  {
    std::lock_guard lock(mutex_);
    old = std::exchange(task_, util::TaskHandle{});
  }
  old.abort();
  tally::clear_tally(*tally_, events_, *connected_);
  std::optional<std::string> address;
  util::TaskHandle next;  // the vMix, OBS and TriCaster collectors start here once they exist
  if (target.kind != SwitcherKind::None) address = tally::switcher_address(target);
  std::lock_guard lock(mutex_);
  // Another retarget may have stored its task meanwhile: only the last one survives.
  task_.abort();
  task_ = std::move(next);
  address_ = std::move(address);
}

void TallyManager::shutdown() {
  util::TaskHandle old;
  {
    std::lock_guard lock(mutex_);
    old = std::exchange(task_, util::TaskHandle{});
  }
  old.abort();
}

std::optional<std::string> TallyManager::switcher_address() const {
  std::lock_guard lock(mutex_);
  return address_;
}

namespace tally {

std::string switcher_address(const TallyTarget& target) {
  if (target.host.find(':') != std::string::npos) return target.host;
  return target.host + ":" + std::to_string(target.port);
}

}  // namespace tally

}  // namespace vestrel
