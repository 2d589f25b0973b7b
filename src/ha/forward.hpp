// What an active box owes its standby between full pushes, and the forwarding of crosspoints
// several to a request over a kept connection: the destinations switched since the last
// forward, each once, and whether a store changed (or events were lost), which only a full
// push brings over.
#pragma once
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app/state.hpp"
#include "ha/peer/client.hpp"
#include "ha/snapshot.hpp"
#include "util/json.hpp"
#include "util/task.hpp"

namespace vestrel::peer {

// The most crosspoints one forwarding request carries; more wait for the next.
inline constexpr std::size_t kForwardBatch = 256;

// A change of a store the snapshot carries: the standby gets the whole mirror at once.
bool needs_full_push(Event::Kind k);

// Coalesces what queued up while the previous exchange ran: a destination switched many times
// is forwarded once, with the state it has when it is sent.
class ForwardQueue {
 public:
  // `routed` queues its destination; a store change asks for a full push; others nothing.
  void note(const Event& e);
  // A store changed that announces no event (the salvos).
  void note_store_change() { full_ = true; }
  // Events were skipped: only a full push is sure to cover them (and the nodes' jobs).
  void note_lost() { full_ = jobs_ = true; }
  // An amplifier changed since the last look: the processing nodes get their jobs.
  bool take_jobs() { return std::exchange(jobs_, false); }
  bool pending() const { return full_ || !dests_.empty(); }
  bool wants_full() const { return full_; }
  // A full push is about to be built: it covers everything noted so far.
  void take_full() { clear(); }
  // No full push can be made now (the peer's mirror has not been heard): its meeting brings
  // the stores over.
  void drop_full() { full_ = false; }
  // The oldest `max` destinations, in the order they were first queued.
  std::vector<std::string> take_dests(std::size_t max = kForwardBatch);
  void clear();

 private:
  bool full_ = false;
  bool jobs_ = false;
  std::deque<std::string> dests_;
  std::unordered_set<std::string> queued_;
};

// The queue filled by a task of its own that only reads the event channel, so that no exchange
// with the peer, however slow, makes the subscription fall behind; a lag that happens all the
// same asks for a full push.
class ForwardInbox {
 public:
  ForwardInbox(const boost::asio::any_io_executor& ex, EventReceiver events);
  ~ForwardInbox();
  ForwardInbox(const ForwardInbox&) = delete;
  ForwardInbox& operator=(const ForwardInbox&) = delete;

  // The event channel was closed.
  bool closed() const;
  bool pending() const;
  // Completes when something was queued since the last wait (at once if it was).
  boost::asio::awaitable<void> wait();
  // Under the inbox's lock; the queue is not touched by anyone else meanwhile.
  void with_queue(const std::function<void(ForwardQueue&)>& f);
  bool take_jobs();
  // A full push asked for from outside the event channel; safe to call after the inbox is gone.
  std::function<void()> full_push_request();

 private:
  struct Inner;
  static boost::asio::awaitable<void> collect(std::shared_ptr<Inner> in, EventReceiver events);
  std::shared_ptr<Inner> inner_;
  util::TaskHandle task_;
};

// The body of POST /peer/routes: {"crosspoints":[...]} with every object's keys sorted.
nlohmann::json crosspoints_body(const std::vector<Crosspoint>& list);
struct CrosspointBatch {
  std::vector<Crosspoint> crosspoints;
};
json::Status json_read(json::Reader& r, CrosspointBatch& b);

// The engine's state of each destination now, from one report (a name it does not list gives
// the name alone).
std::vector<Crosspoint> crosspoints_for(const AppState& state, const std::vector<std::string>& dests);

enum class ForwardResult { Taken, Refused, Failed };
// Posts the crosspoints of `dests` to the peer's /peer/routes: Taken on a 200, Refused when
// the peer is active itself (its 409), Failed on anything else (no answer, another status).
boost::asio::awaitable<ForwardResult> forward_crosspoints(const AppState& state, KeptConnection& link,
                                                          const std::string& addr, const std::string& secret,
                                                          const std::vector<std::string>& dests);

}  // namespace vestrel::peer
