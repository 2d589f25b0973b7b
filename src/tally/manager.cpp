// Retargeting the tally collector.
#include "tally/manager.hpp"

#include <boost/asio/this_coro.hpp>

#include "tally/collector.hpp"
#include "tally/obs/client.hpp"
#include "tally/tricaster.hpp"
#include "tally/vmix/client.hpp"

namespace vestrel {

namespace asio = boost::asio;

// Swaps the running tally collector for the one a new target asks for. set_target() stops the old
// task, clears the tally and starts the next, until shutdown() bars further starts. The async lock
// retarget_ keeps whole retargets apart across their waits, while mutex_ guards task_, address_
// and stopped_ for short steps and is not held across a co_await.
std::shared_ptr<TallyManager> TallyManager::create(std::shared_ptr<ndi::NdiBackend> backend, Shared<TallyState> tally,
                                                   EventSender events, std::shared_ptr<util::WaitClock> clock) {
  return std::make_shared<TallyManager>(std::move(backend), std::move(tally), std::move(events), std::move(clock));
}

TallyManager::TallyManager(std::shared_ptr<ndi::NdiBackend> backend, Shared<TallyState> tally, EventSender events,
                           std::shared_ptr<util::WaitClock> clock)
    : backend_(std::move(backend)), tally_(std::move(tally)), events_(std::move(events)), clock_(std::move(clock)) {}

asio::awaitable<void> TallyManager::set_target(TallyTarget target) {
  auto serialised = co_await retarget_.lock();
  util::TaskHandle old;
  {
    std::lock_guard lock(mutex_);
    // Taking the handle out leaves task_ empty and lets the mutex go before the join, so
    // shutdown() and switcher_address() need not wait for the old collector to end.
    old = std::exchange(task_, util::TaskHandle{});
  }
  old.abort();
  co_await old.join();
  tally::clear_tally(*tally_, events_, *connected_);

  std::optional<std::string> address;
  util::TaskHandle next;
  auto ex = co_await asio::this_coro::executor;
  std::lock_guard lock(mutex_);
  // shutdown() may have run during the join. This check and the store into task_ share one hold of
  // the mutex, so shutdown() either prevents the start or finds the new task to abort.
  if (stopped_) co_return;
  if (target.kind != SwitcherKind::None) {
    address = tally::switcher_address(target);
    tally::CollectorHandles h{backend_, tally_, events_, connected_, clock_};
    switch (target.kind) {
      case SwitcherKind::Vmix: next = util::spawn_task(ex, tally::run_vmix_collector(*address, std::move(h))); break;
      case SwitcherKind::Obs:
        next = util::spawn_task(ex, obs::run_obs_collector(*address, target.password, std::move(h)));
        break;
      case SwitcherKind::Tricaster:
        next = util::spawn_task(ex, tricaster::run_tricaster_collector(*address, std::move(h)));
        break;
      case SwitcherKind::None: break;
    }
  }
  // For kind none both values are still empty here, so the former address is dropped too.
  task_ = std::move(next);
  address_ = std::move(address);
}

void TallyManager::shutdown() {
  util::TaskHandle old;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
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
