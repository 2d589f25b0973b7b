// The parts of the control-protocol TCP frame that do not depend on the protocol: the bounded
// outgoing queue, the writer and the fan-out of change messages.
#include "control/frame.hpp"

#include <algorithm>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/scope_exit.hpp>

#include "util/atomic_file.hpp"

namespace vestrel::control_server {

std::string error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return util::os_error_text(ec.value());
  return ec.message();
}

std::size_t address_share(std::size_t cap) { return std::max<std::size_t>(1, cap / 2); }

namespace {

// Orders an address's clients for closing: the silent ones first, earliest connected first;
// then the others, heard from least recently first; the older connection on a tie.
bool closes_before(const Place& a, const Place& b) {
  if (a.heard.has_value() != b.heard.has_value()) return !a.heard.has_value();
  const auto at = a.heard.value_or(a.accepted);
  const auto bt = b.heard.value_or(b.accepted);
  if (at != bt) return at < bt;
  return a.id < b.id;
}

}  // namespace

std::optional<Room> choose_room(std::span<const Place> places, const asio::ip::address& from, std::size_t cap) {
  std::unordered_map<asio::ip::address, std::pair<std::size_t, const Place*>> by_addr;  // held, first to close
  for (const auto& p : places) {
    auto& [held, first] = by_addr[p.addr];
    ++held;
    if (!first || closes_before(p, *first)) first = &p;
  }
  if (auto own = by_addr.find(from); own != by_addr.end() && own->second.first >= address_share(cap)) {
    return Room{own->second.second->id, Room::Why::AddressShare, from, own->second.first};
  }
  if (places.size() < cap) return std::nullopt;
  const asio::ip::address* most = nullptr;
  std::pair<std::size_t, const Place*> pick{0, nullptr};
  for (const auto& [addr, entry] : by_addr) {
    const bool more = entry.first > pick.first;
    if (!most || more || (entry.first == pick.first && closes_before(*entry.second, *pick.second))) {
      most = &addr;
      pick = entry;
    }
  }
  if (!most) return std::nullopt;
  return Room{pick.second->id, Room::Why::PortFull, *most, pick.first};
}

std::uint64_t ClientTasks::reserve() {
  std::lock_guard lock(mutex_);
  return next_++;
}

void ClientTasks::add(std::uint64_t id, util::TaskHandle task, const asio::ip::address& addr,
                      std::shared_ptr<const Heard> heard, Place::Clock::time_point accepted) {
  std::lock_guard lock(mutex_);
  if (ended_early_.erase(id)) return;
  tasks_.emplace(id, Client{std::move(task), addr, std::move(heard), accepted});
  ++held_[addr];
  ++serving_;
}

void ClientTasks::ended(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) {
    ended_early_.insert(id);
    return;
  }
  if (!it->second.closing) {
    if (auto held = held_.find(it->second.addr); held != held_.end() && --held->second == 0) held_.erase(held);
    --serving_;
  }
  tasks_.erase(it);
}

std::size_t ClientTasks::size() const {
  std::lock_guard lock(mutex_);
  return serving_;
}

std::optional<ClientTasks::Closing> ClientTasks::make_room(const asio::ip::address& from, std::size_t cap) {
  std::lock_guard lock(mutex_);
  // Most connections find a free place: the whole list is looked at only on a full port or
  // for an address at its share.
  const auto own = held_.find(from);
  if (serving_ < cap && (own == held_.end() || own->second < address_share(cap))) return std::nullopt;
  std::vector<Place> places;
  places.reserve(serving_);
  for (const auto& [id, c] : tasks_)
    if (!c.closing) places.push_back({id, c.addr, c.accepted, c.heard->last()});
  auto room = choose_room(places, from, cap);
  if (!room) return std::nullopt;
  auto& victim = tasks_.at(room->close);
  victim.closing = true;
  if (auto held = held_.find(victim.addr); held != held_.end() && --held->second == 0) held_.erase(held);
  --serving_;
  return Closing{*room, victim.task};
}

void ClientTasks::abort_all() const {
  std::vector<util::TaskHandle> all;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, c] : tasks_) all.push_back(c.task);
  }
  for (const auto& task : all) task.abort();
}

std::optional<std::size_t> AddressLines::add(const asio::ip::address& addr, Clock::time_point now) {
  auto it = named_.find(addr);
  if (it == named_.end() && named_.size() >= kNamed) {
    // Addresses not heard of for an interval owe no line: their places go to new ones.
    std::erase_if(named_, [&](const auto& e) { return now - e.second.last >= interval_; });
  }
  if (it == named_.end() && named_.size() >= kNamed) return others_.add(now);
  if (it == named_.end()) it = named_.emplace(addr, Entry{util::RateLimitedCount(interval_), now}).first;
  it->second.last = now;
  return it->second.count.add(now);
}

OutQueue::Putter::Putter(std::shared_ptr<OutQueue> q)
    : queue_(std::move(q)), wake_(std::make_shared<util::detail::Notifier>()) {}

void OutQueue::Putter::reset() {
  if (!queue_) return;
  auto q = std::move(queue_);
  wake_.reset();
  bool last;
  {
    std::lock_guard lock(q->mutex_);
    last = --q->putters_ == 0;
  }
  if (last) q->taker_wake_.notify();
}

asio::awaitable<bool> OutQueue::Putter::put(Message m) {
  if (!queue_) co_return false;
  for (;;) {
    {
      std::lock_guard lock(queue_->mutex_);
      if (queue_->taker_gone_) co_return false;
      if (queue_->items_.size() < queue_->capacity_) {
        queue_->items_.push_back(std::move(m));
        queue_->taker_wake_.notify();
        co_return true;
      }
      queue_->waiting_putters_.push_back(wake_);
    }
    co_await wake_->wait();
  }
}

bool OutQueue::offer(Message m) {
  auto& q = *this;
  // Only a taker that waits on an empty queue needs waking: one that is writing (for a client
  // that stopped reading, for up to the write bound) takes what came once it is done, and a
  // wake-up for every change to every such client would cost the fan-out its threads.
  bool wake = false;
  {
    std::lock_guard lock(q.mutex_);
    wake = q.taker_idle_;
    if (q.taker_gone_) return false;
    // The resynchronisation still due is read from the live router when the client takes it,
    // after this change: nothing need be kept for a client that stopped reading.
    if (q.resync_due_) return true;
    if (q.direct_ && q.taker_idle_ && !q.held_ && q.items_.empty() && q.backlog_.empty()) {
      // Nothing is queued or being written, so writing here keeps the order; what does not
      // fit now is left to the writer, which also meets any error of the socket.
      boost::system::error_code ec;
      const std::size_t n = q.direct_->write_some(asio::buffer(*m), ec);
      if (!ec && n == m->size()) return true;
      if (!ec && n > 0) m = std::make_shared<const std::string>(m->substr(n));
    }
    if (!q.held_ && q.items_.size() < q.capacity_ && q.backlog_.empty()) {
      q.items_.push_back(std::move(m));
    } else {
      if (q.backlog_.size() >= q.backlog_cap_ && q.resync_) {
        // What the backlog holds is old news: the resynchronisation tells the client the
        // routing as it will then stand.
        q.backlog_.clear();
        q.resync_due_ = true;
        q.resync_pending_ = true;
        return true;
      }
      if (q.backlog_.size() >= q.backlog_cap_) q.backlog_.pop_front();  // skipped, as a lagging reader would
      q.backlog_.push_back(std::move(m));
    }
  }
  if (wake) q.taker_wake_.notify();
  return true;
}

OutQueue::Putter OutQueue::putter() {
  {
    std::lock_guard lock(mutex_);
    ++putters_;
  }
  return Putter(shared_from_this());
}

asio::awaitable<std::optional<Message>> OutQueue::take() {
  for (;;) {
    std::vector<std::shared_ptr<util::detail::Notifier>> wake;
    std::optional<Message> m;
    bool resync = false;
    bool wake_reader = false;
    {
      std::lock_guard lock(mutex_);
      if (!items_.empty()) {
        m = std::move(items_.front());
        items_.pop_front();
        if (reader_waiting_ && items_.size() < capacity_ / 2) {
          reader_waiting_ = false;
          wake_reader = true;
        }
        // The freed place goes to a waiting putter first, else to the backlog.
        if (!waiting_putters_.empty()) {
          wake.swap(waiting_putters_);
        } else if (!held_ && !backlog_.empty()) {
          items_.push_back(std::move(backlog_.front()));
          backlog_.pop_front();
        }
      } else if (!held_ && resync_due_ && resync_) {
        resync_due_ = false;
        resync_pending_ = false;
        resync = true;
      } else if (!held_ && !backlog_.empty()) {
        m = std::move(backlog_.front());
        backlog_.pop_front();
      } else if (putters_ == 0) {
        co_return std::nullopt;
      }
      taker_idle_ = !m && !resync;
    }
    if (wake_reader) reader_wake_.notify();
    // Read from the live router now, after every change whose message was dropped.
    if (resync) co_return std::make_shared<const std::string>(resync_());
    if (m) {
      for (auto& w : wake) w->notify();
      co_return m;
    }
    co_await taker_wake_.wait();
  }
}

void OutQueue::close_taker() {
  std::vector<std::shared_ptr<util::detail::Notifier>> wake;
  {
    std::lock_guard lock(mutex_);
    taker_gone_ = true;
    direct_ = nullptr;
    items_.clear();
    backlog_.clear();
    wake.swap(waiting_putters_);
  }
  for (auto& w : wake) w->notify();
  reader_wake_.notify();
}

asio::awaitable<bool> OutQueue::room_to_read() {
  {
    std::lock_guard lock(mutex_);
    if (taker_gone_) co_return false;
    if (items_.size() < capacity_) co_return true;
    reader_waiting_ = true;
  }
  for (;;) {
    co_await reader_wake_.wait();
    std::lock_guard lock(mutex_);
    if (taker_gone_) co_return false;
    if (!reader_waiting_) co_return true;
  }
}

void OutQueue::need_resync() {
  {
    std::lock_guard lock(mutex_);
    if (taker_gone_ || !resync_) return;
    resync_due_ = true;
    resync_pending_ = true;
  }
  taker_wake_.notify();
}

void OutQueue::write_directly_to(tcp::socket* socket) {
  std::lock_guard lock(mutex_);
  if (!taker_gone_) direct_ = socket;
}

void OutQueue::hold_offers() {
  std::lock_guard lock(mutex_);
  held_ = true;
}

void OutQueue::release_offers() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
    while (items_.size() < capacity_ && !backlog_.empty()) {
      items_.push_back(std::move(backlog_.front()));
      backlog_.pop_front();
    }
  }
  taker_wake_.notify();
}

std::size_t OutQueue::size() const {
  std::lock_guard lock(mutex_);
  return items_.size() + backlog_.size();
}

asio::awaitable<void> writer_task(std::shared_ptr<tcp::socket> socket, std::shared_ptr<OutQueue> queue,
                                  std::chrono::steady_clock::duration write_timeout) {
  using namespace asio::experimental::awaitable_operators;
  BOOST_SCOPE_EXIT_ALL(&) {
    queue->close_taker();
    boost::system::error_code ignored;
    socket->shutdown(tcp::socket::shutdown_both, ignored);
    socket->cancel(ignored);  // a read in progress ends now (this is the reader's strand)
  };
  asio::steady_timer deadline(co_await asio::this_coro::executor);
  // Most messages fit into the socket's buffer at once: those are written straight away, and
  // only a write that would wait is bounded by a timer.
  boost::system::error_code nb;
  socket->non_blocking(true, nb);
  if (!nb) queue->write_directly_to(socket.get());
  for (;;) {
    auto m = co_await queue->take();
    if (!m) break;
    const std::string& text = **m;
    std::size_t done = 0;
    if (!nb) {
      boost::system::error_code ec;
      done = socket->write_some(asio::buffer(text), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        done = 0;
      } else if (ec || done == 0) {
        break;
      }
    }
    if (done == text.size()) continue;
    deadline.expires_after(write_timeout);
    auto r = co_await (
        asio::async_write(*socket, asio::buffer(text.data() + done, text.size() - done),
                          asio::as_tuple(asio::use_awaitable)) ||
        deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (r.index() == 1) break;  // the write took longer than the bound
    auto [ec, n] = std::get<0>(r);
    if (ec || n == 0) break;
  }
}

Hub::Hub(const asio::any_io_executor&) {
  const asio::any_io_executor fanout = util::fanout_pool().get_executor();
  const std::size_t lanes = std::max(1u, std::thread::hardware_concurrency());
  lane_load_.assign(lanes, 0);
  for (std::size_t i = 0; i < lanes; ++i) lanes_.push_back(asio::make_strand(fanout));
}

void Hub::add(const std::shared_ptr<OutQueue>& queue) {
  std::lock_guard lock(mutex_);
  // The converter's own lane stays small, so that the clients in it hear a change at once;
  // the rest are spread over the other lanes (all in the one lane on a single processor).
  std::size_t lane = 0;
  if (lane_load_[0] >= kInlineLane && lane_load_.size() > 1) {
    lane = static_cast<std::size_t>(std::min_element(lane_load_.begin() + 1, lane_load_.end()) - lane_load_.begin());
  }
  ++lane_load_[lane];
  sinks_.push_back({queue, queue->putter(), lane});
}

void Hub::remove(const OutQueue* queue) {
  std::lock_guard lock(mutex_);
  std::erase_if(sinks_, [&](const Sink& s) {
    if (s.queue.get() != queue) return false;
    --lane_load_[s.lane];
    return true;
  });
}

void Hub::deliver(const Message& m) {
  std::vector<std::vector<std::shared_ptr<OutQueue>>> by_lane(lanes_.size());
  {
    std::lock_guard lock(mutex_);
    for (const auto& s : sinks_)
      if (!s.queue->resync_pending()) by_lane[s.lane].push_back(s.queue);
  }
  std::weak_ptr<Hub> self = weak_from_this();
  auto offer_all = [self, m](const std::vector<std::shared_ptr<OutQueue>>& queues) {
    for (const auto& q : queues) {
      if (q->offer(m)) continue;
      if (auto hub = self.lock()) hub->remove(q.get());
    }
  };
  // The small inline lane first: the threads the other lanes wake would otherwise take the
  // processor from this one before its clients are written to.
  offer_all(by_lane[0]);
  for (std::size_t lane = 1; lane < by_lane.size(); ++lane) {
    if (by_lane[lane].empty()) continue;
    asio::post(lanes_[lane], [offer_all, queues = std::move(by_lane[lane])] { offer_all(queues); });
  }
}

void Hub::lagged() {
  std::vector<std::shared_ptr<OutQueue>> queues;
  {
    std::lock_guard lock(mutex_);
    for (const auto& s : sinks_) queues.push_back(s.queue);
  }
  for (const auto& q : queues) q->need_resync();
}

bool Hub::empty() const {
  std::lock_guard lock(mutex_);
  return sinks_.empty();
}

void Hub::close() {
  std::vector<Sink> gone;
  {
    std::lock_guard lock(mutex_);
    gone.swap(sinks_);
    std::fill(lane_load_.begin(), lane_load_.end(), 0);
  }
}

}  // namespace vestrel::control_server
