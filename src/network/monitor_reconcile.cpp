// The reconcile loop over the Studio Monitor client.
#include "network/monitor_reconcile.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log.hpp"
#include "network/studio_monitor.hpp"
#include "routing.hpp"

namespace vestrel::monitor_reconcile {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kTarget = "vestrel::monitor_reconcile";
}

std::vector<StaleTarget> stale_monitor_targets(ndi::NdiBackend& engine, const Destinations& dests) {
  const auto receivers = engine.receivers();
  std::vector<StaleTarget> stale;
  // Two destinations with one address give two entries here; the cooldown in pass() keeps the
  // second from nudging again.
  for (const auto& e : dests.entries) {
    if (!e.kind.is_directed_connect()) continue;
    if (!routing::resolve_receiver(receivers, e.kind.target)) stale.push_back({e.name, e.kind.target.address});
  }
  return stale;
}

Reconciler::Reconciler(std::shared_ptr<ndi::NdiBackend> engine, std::shared_ptr<util::RwLocked<Destinations>> dests,
                       Options opts)
    : engine_(std::move(engine)), dests_(std::move(dests)), opts_(std::move(opts)) {}

asio::awaitable<void> Reconciler::pass() {
  // The lock is held only while the list is built. The entries are copies, so the slow nudges
  // below run without blocking writers of the destinations.
  auto stale = dests_->read([&](const Destinations& d) { return stale_monitor_targets(*engine_, d); });
  for (const auto& target : stale) {
    const auto now = opts_.now();
    if (auto it = last_nudge_.find(target.address); it != last_nudge_.end()) {
      // With a 90 s cooldown, a nudge 60 s old skips the target, and one exactly 90 s old lets it
      // through. A stamp ahead of now also skips.
      if (it->second > now || now - it->second < opts_.cooldown) continue;
    }
    // Stamped before the attempt, so an unreachable monitor waits out the cooldown too. Entries
    // stay after a target recovers.
    last_nudge_[target.address] = now;
    const std::string host(routing::address_host(target.address));
    auto nudged = co_await studio_monitor::nudge_receiver_advertiser(host, opts_.monitor_port, opts_.nudge_pause);
    if (nudged) {
      log::info(kTarget, "reconcile: nudged monitor to re-register as controllable receiver",
                {{"dest", target.dest}, {"monitor", host}});
    } else {
      log::debug(kTarget, "reconcile: monitor not reachable to nudge; will retry",
                 {{"dest", target.dest}, {"monitor", host}, {"error", nudged.error().message()}});
    }
  }
}

asio::awaitable<void> reconcile_loop(Reconciler reconciler, Clock::duration interval) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto start = Clock::now();
  for (;;) {
    // Awaited here, so passes never overlap and last_nudge_ needs no lock.
    co_await reconciler.pass();
    // The next mark counted from the start: ticks that fell inside a long pass are skipped.
    const auto ticks = (Clock::now() - start) / interval + 1;
    // The interval must be above zero, as it is the divisor. With 30 s, a pass ending at 70 s
    // gives 2 + 1 = 3, so the next starts at 90 s.
    timer.expires_at(start + ticks * interval);
    // A cancelled wait throws, which ends the loop.
    co_await timer.async_wait(asio::use_awaitable);
  }
}

util::TaskHandle spawn(const asio::any_io_executor& ex, std::shared_ptr<ndi::NdiBackend> engine,
                       std::shared_ptr<util::RwLocked<Destinations>> dests, Options opts) {
  // Copied out first because opts is moved from in the next statement.
  const auto interval = opts.interval;
  return util::spawn_task(ex, reconcile_loop(Reconciler(std::move(engine), std::move(dests), std::move(opts)), interval));
}

}  // namespace vestrel::monitor_reconcile
