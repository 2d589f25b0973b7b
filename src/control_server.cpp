// The parts of the control-protocol TCP frame that do not depend on the protocol: the bounded
// outgoing queue, the writer and the fan-out of change messages.
#include "control_server.hpp"

#include <boost/scope_exit.hpp>

#include "util/atomic_file.hpp"

namespace vestrel::control_server {

// Moves messages from their producers to one socket through a bounded queue with two entrances. A
// put waits for a place in items_; an offer never waits and falls back on backlog_, whose oldest
// message gives way when it is full. writer_task takes messages until none are left and the
// putters are gone, or a write fails or times out, then closes the taker side. After that put and
// offer return false, by which Hub::deliver drops dead sinks. The queue's mutex guards this state
// and is released before any wait.
std::string error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return util::os_error_text(ec.value());
  return ec.message();
}

SocketAddr to_socket_addr(const tcp::endpoint& ep) { return SocketAddr{ep.address(), ep.port()}; }

OutQueue::Putter::Putter(std::shared_ptr<OutQueue> q)
    : queue_(std::move(q)), wake_(std::make_shared<util::detail::Notifier>()) {}

// The pointer is moved out first, so a second call does nothing and a putter is counted off once.
// The last one wakes the taker, which may be waiting with nothing left to come.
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
      // Registered under the lock but awaited after it, so a notify may come before the wait
      // starts. A wake promises no place: take wakes every waiting putter, and those that find the
      // queue full register again.
      queue_->waiting_putters_.push_back(wake_);
    }
    co_await wake_->wait();
  }
}

bool OutQueue::Putter::offer(Message m) {
  if (!queue_) return false;
  auto& q = *queue_;
  {
    std::lock_guard lock(q.mutex_);
    if (q.taker_gone_) return false;
    // A direct push needs an empty backlog, or a new offer would overtake older ones. With
    // capacity 2 and a backlog cap of 1, the third offer waits in the backlog and the fourth
    // replaces it.
    if (!q.held_ && q.items_.size() < q.capacity_ && q.backlog_.empty()) {
      q.items_.push_back(std::move(m));
    } else {
      if (q.backlog_.size() >= q.backlog_cap_) q.backlog_.pop_front();  // skipped, as a lagging reader would
      q.backlog_.push_back(std::move(m));
    }
  }
  q.taker_wake_.notify();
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
    {
      std::lock_guard lock(mutex_);
      if (!items_.empty()) {
        m = std::move(items_.front());
        items_.pop_front();
        // The freed place goes to a waiting putter first, else to the backlog.
        if (!waiting_putters_.empty()) {
          wake.swap(waiting_putters_);
        } else if (!held_ && !backlog_.empty()) {
          items_.push_back(std::move(backlog_.front()));
          backlog_.pop_front();
        }
      } else if (!held_ && !backlog_.empty()) {
        m = std::move(backlog_.front());
        backlog_.pop_front();
      } else if (putters_ == 0) {
        // The end is reported once items_ is drained, so messages queued there before the last
        // putter left still go out.
        co_return std::nullopt;
      }
    }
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
    items_.clear();
    backlog_.clear();
    wake.swap(waiting_putters_);
  }
  for (auto& w : wake) w->notify();
}

// Puts are not held: they still fill items_ and go out ahead of the offers gathered meanwhile.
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
    socket->shutdown(tcp::socket::shutdown_send, ignored);
  };
  asio::steady_timer deadline(co_await asio::this_coro::executor);
  for (;;) {
    auto m = co_await queue->take();
    if (!m) break;
    deadline.expires_after(write_timeout);
    // as_tuple turns a write error into a result. A thrown error would count as a failed branch,
    // and the || operator would go on waiting for the timer.
    auto r = co_await (asio::async_write(*socket, asio::buffer(**m), asio::as_tuple(asio::use_awaitable)) ||
                       deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (r.index() == 1) break;  // the write took longer than the bound
    auto [ec, n] = std::get<0>(r);
    if (ec || n == 0) break;
  }
}

void Hub::add(OutQueue::Putter out) {
  std::lock_guard lock(mutex_);
  sinks_.push_back(std::move(out));
}

void Hub::remove(const OutQueue* queue) {
  std::lock_guard lock(mutex_);
  std::erase_if(sinks_, [&](const OutQueue::Putter& p) { return p.queue() == queue; });
}

void Hub::deliver(const Message& m) {
  std::lock_guard lock(mutex_);
  // offer does not wait, so the hub's mutex can be held over the whole fan-out.
  std::erase_if(sinks_, [&](OutQueue::Putter& p) { return !p.offer(m); });
}

bool Hub::empty() const {
  std::lock_guard lock(mutex_);
  return sinks_.empty();
}

void Hub::close() {
  std::vector<OutQueue::Putter> gone;
  {
    std::lock_guard lock(mutex_);
    // Swapped out so that the putters are destroyed after the lock is released.
    gone.swap(sinks_);
  }
}

}  // namespace vestrel::control_server
