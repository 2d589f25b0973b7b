// The lanes of `util::SerialPool` and the engine's turns.
#include "util/serial.hpp"

#include <algorithm>
#include <thread>

namespace vestrel::util {

SerialPool::SerialPool(std::size_t threads, std::size_t lanes) : pool_(std::max<std::size_t>(1, threads)) {
  for (std::size_t i = 0; i < std::max<std::size_t>(1, lanes); ++i) lanes_.push_back(std::make_unique<Lane>());
}

SerialPool::Lane& SerialPool::lane(std::string_view key) {
  return *lanes_[std::hash<std::string_view>{}(key) % lanes_.size()];
}

void SerialPool::enqueue(Lane& lane, std::function<void()> job) {
  {
    std::lock_guard lock(lane.mutex);
    if (lane.busy) {
      lane.waiting.push_back(std::move(job));
      return;
    }
    lane.busy = true;
  }
  boost::asio::post(pool_, std::move(job));
}

void SerialPool::release(Lane& lane) {
  std::function<void()> next;
  {
    std::lock_guard lock(lane.mutex);
    if (lane.waiting.empty()) {
      lane.busy = false;
      return;
    }
    next = std::move(lane.waiting.front());
    lane.waiting.pop_front();
  }
  boost::asio::post(pool_, std::move(next));
}

SerialPool& engine_turns() {
  // Enough threads that outputs waiting out a capture do not hold up the others; never torn
  // down, so that a call still running at exit does not meet a destroyed pool.
  static SerialPool* turns = new SerialPool(std::max(8u, std::thread::hardware_concurrency()), 64);
  return *turns;
}

}  // namespace vestrel::util
