// The turn pool's threads and queue.
#include "util/turn_pool.hpp"

#include <pthread.h>

namespace vestrel::util {

TurnPool::TurnPool(std::string name, unsigned threads, std::size_t queue_limit, Clock::duration patience)
    : queue_limit_(queue_limit), patience_(patience) {
  // The kernel keeps 15 characters of a thread's name.
  name.resize(std::min<std::size_t>(name.size(), 15));
  for (unsigned i = 0; i < std::max(1u, threads); ++i) {
    workers_.emplace_back([this] { work(); });
    pthread_setname_np(workers_.back().native_handle(), name.c_str());
  }
}

TurnPool::~TurnPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : workers_) t.join();
}

bool TurnPool::submit(Job& job) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || queue_.size() >= queue_limit_) return false;
    queue_.push_back({Clock::now(), std::move(job)});
  }
  wake_.notify_one();
  return true;
}

void TurnPool::work() {
  for (;;) {
    Waiting next;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    // A job that waited too long is answered at once, so the queue behind it drains quickly.
    next.job(Clock::now() - next.since <= patience_);
  }
}

}  // namespace vestrel::util
