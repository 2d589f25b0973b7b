// Forwarded crosspoints: the queue that coalesces them and their batched request.
#include "ha/forward.hpp"

#include <mutex>
#include <unordered_map>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ha/failover_manager.hpp"
#include "ha/peer/protocol.hpp"
#include "ndi/backend.hpp"

namespace vestrel::peer {

// `Routed` and kinds not listed give false. collect() uses this same test to decide whether an
// event wakes the waiter, so a store kind missing here neither asks for a push nor wakes anyone.
bool needs_full_push(Event::Kind k) {
  switch (k) {
    case Event::Kind::AccessChanged:
    case Event::Kind::NicknamesChanged:
    case Event::Kind::DestinationsChanged:
    case Event::Kind::AmplifiersChanged:
    case Event::Kind::SettingsChanged: return true;
    default: return false;
  }
}

void ForwardQueue::note(const Event& e) {
  if (e.kind == Event::Kind::Routed) {
    // The set tells whether the name is waiting already: switches of A, B, A leave A, B in the
    // deque.
    if (queued_.insert(e.dest).second) dests_.push_back(e.dest);
  } else if (needs_full_push(e.kind)) {
    full_ = true;
  }
  // An amplifier change sets both flags; clear() resets full_ but leaves jobs_ set until
  // take_jobs() reads it.
  if (e.kind == Event::Kind::AmplifiersChanged) jobs_ = true;
}

std::vector<std::string> ForwardQueue::take_dests(std::size_t max) {
  std::vector<std::string> out;
  while (!dests_.empty() && out.size() < max) {
    // Erased before the move, while the front still holds its name. From then on a new switch of
    // that destination queues it again. With 300 waiting and `max` 256, 44 stay for the next call.
    queued_.erase(dests_.front());
    out.push_back(std::move(dests_.front()));
    dests_.pop_front();
  }
  return out;
}

void ForwardQueue::clear() {
  // The jobs stay: a standby pushes them too.
  full_ = false;
  dests_.clear();
  queued_.clear();
}

struct ForwardInbox::Inner {
  explicit Inner(const boost::asio::any_io_executor& ex) : wake(ex, 1) {}
  std::mutex mutex;
  ForwardQueue queue;  // under the mutex
  bool closed = false;  // under the mutex
  // One wake-up kept at most: the waiter looks at the queue itself.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
};

ForwardInbox::ForwardInbox(const boost::asio::any_io_executor& ex, EventReceiver events)
    : inner_(std::make_shared<Inner>(ex)) {
  // The task shares ownership of Inner, so the mutex and queue stay alive as long as its coroutine
  // does, even past the inbox.
  task_ = util::spawn_task(ex, collect(inner_, std::move(events)));
}

ForwardInbox::~ForwardInbox() { task_.abort(); }

bool ForwardInbox::closed() const {
  std::lock_guard lock(inner_->mutex);
  return inner_->closed;
}

bool ForwardInbox::pending() const {
  std::lock_guard lock(inner_->mutex);
  return inner_->queue.pending();
}

void ForwardInbox::with_queue(const std::function<void(ForwardQueue&)>& f) {
  std::lock_guard lock(inner_->mutex);
  // `f` runs with the mutex held, and std::mutex is not recursive: calling pending(), closed() or
  // take_jobs() of this inbox from inside `f` would deadlock.
  f(inner_->queue);
}

bool ForwardInbox::take_jobs() {
  std::lock_guard lock(inner_->mutex);
  return inner_->queue.take_jobs();
}

std::function<void()> ForwardInbox::full_push_request() {
  // The weak pointer keeps nothing alive: once Inner is gone the call does nothing.
  return [weak = std::weak_ptr<Inner>(inner_)] {
    auto in = weak.lock();
    if (!in) return;
    {
      std::lock_guard lock(in->mutex);
      in->queue.note_store_change();
    }
    in->wake.try_send(boost::system::error_code{});
  };
}

boost::asio::awaitable<void> ForwardInbox::wait() {
  // A wake-up can be left over from events that were taken meanwhile, so pending() may be false
  // afterwards; closing wakes the waiter too.
  co_await inner_->wake.async_receive(boost::asio::use_awaitable);
}

boost::asio::awaitable<void> ForwardInbox::collect(std::shared_ptr<Inner> in, EventReceiver events) {
  for (;;) {
    auto next = co_await events.recv();
    const Event* e = std::get_if<Event>(&next);
    {
      std::lock_guard lock(in->mutex);
      if (std::holds_alternative<util::Closed>(next)) {
        in->closed = true;
      } else if (std::holds_alternative<util::Lagged>(next)) {
        in->queue.note_lost();
      } else if (e) {
        // Only what changes the queue wakes the waiter.
        if (e->kind != Event::Kind::Routed && !needs_full_push(e->kind)) continue;
        in->queue.note(*e);
      }
    }
    // Sent after the lock is released, so the woken waiter can take it. A send that fails because
    // one wake-up is already buffered loses nothing.
    in->wake.try_send(boost::system::error_code{});
    // Leaves only after the send, so a waiter learns of the closing.
    if (std::holds_alternative<util::Closed>(next)) co_return;
  }
}

nlohmann::json crosspoints_body(const std::vector<Crosspoint>& list) {
  nlohmann::json arr = nlohmann::json::array();
  for (const auto& c : list) arr.push_back(crosspoint_to_json(c));
  return nlohmann::json{{"crosspoints", std::move(arr)}};
}

json::Status json_read(json::Reader& r, CrosspointBatch& b) {
  return r.record("CrosspointBatch", b, json::field("crosspoints", &CrosspointBatch::crosspoints));
}

std::vector<Crosspoint> crosspoints_for(const AppState& state, const std::vector<std::string>& dests) {
  auto reported = state.backend->destinations();
  // Keys and pointers refer into `reported`, which must stay unchanged while the map is used.
  std::unordered_map<std::string_view, ndi::DestInfo*> by_name;
  by_name.reserve(reported.size());
  for (auto& d : reported) by_name.emplace(d.name, &d);
  std::vector<Crosspoint> out;
  out.reserve(dests.size());
  for (const auto& name : dests) {
    if (auto it = by_name.find(name); it != by_name.end()) {
      out.push_back(Crosspoint::of(*it->second));
    } else {
      Crosspoint none;
      none.dest = name;
      out.push_back(std::move(none));
    }
  }
  return out;
}

boost::asio::awaitable<ForwardResult> forward_crosspoints(const AppState& state, KeptConnection& link,
                                                          const std::string& addr, const std::string& secret,
                                                          const std::vector<std::string>& dests) {
  // The crosspoints as they are from here on: once the peer takes them, they are shared.
  ChangeRecorder& changes = state.failover->changes();
  if (changes.drain(state)) state.failover->persist_record_later();
  // Marked before the crosspoints are read and before the wait for the peer, so a switch made
  // during the post is not forgotten as shared.
  const std::uint64_t through = changes.mark();
  auto r = co_await link.post(addr, "/peer/routes", secret, crosspoints_body(crosspoints_for(state, dests)));
  if (!r) co_return ForwardResult::Failed;
  if (r->status == 200) {
    // Only a 200 forgets records; after Failed or Refused they stay.
    changes.forget_crosspoints_through(dests, through);
    co_return ForwardResult::Taken;
  }
  // is_object() goes first because value() throws on JSON that is not an object.
  if (r->status == 409 && r->body.is_object() && r->body.value("error", std::string()) == kActiveConflict)
    co_return ForwardResult::Refused;
  co_return ForwardResult::Failed;
}

}  // namespace vestrel::peer
