// The pool behind `util::SerialPool` and the engine's turns.
#include "util/serial.hpp"

#include <algorithm>
#include <functional>
#include <thread>

namespace vestrel::util {

SerialPool::SerialPool(std::size_t threads, std::size_t lanes) : pool_(std::max<std::size_t>(1, threads)) {
  lanes_.reserve(std::max<std::size_t>(1, lanes));
  for (std::size_t i = 0; i < std::max<std::size_t>(1, lanes); ++i) lanes_.push_back(boost::asio::make_strand(pool_.get_executor()));
}

const SerialPool::Lane& SerialPool::lane(std::string_view key) const {
  return lanes_[std::hash<std::string_view>{}(key) % lanes_.size()];
}

SerialPool& engine_turns() {
  // Enough threads that outputs waiting out a capture do not hold up the others; never torn
  // down, so that a call still running at exit does not meet a destroyed pool.
  static SerialPool* turns = new SerialPool(std::max(8u, std::thread::hardware_concurrency()), 64);
  return *turns;
}

}  // namespace vestrel::util
