// The turns of `util::SerialPool` and the engine's turns.
#include "util/serial.hpp"

#include <thread>

namespace vestrel::util {

SerialPool::SerialPool(std::size_t threads) : pool_(std::max<std::size_t>(1, threads)) {}

SerialPool::Key& SerialPool::lookup(std::string_view key) {
  if (auto it = keys_.find(key); it != keys_.end()) return *it->second;
  if (keys_.size() >= prune_at_) {
    // Keys come and go with outputs: idle records go, now and then, so that the map stays small.
    std::erase_if(keys_, [](const auto& entry) {
      const Key& k = *entry.second;
      return !k.busy && k.at_once == 0 && k.waiting.empty();
    });
    prune_at_ = std::max<std::size_t>(1024, keys_.size() * 2);
  }
  return *keys_.emplace(std::string(key), std::make_unique<Key>()).first->second;
}

void SerialPool::start(Key& key, Task task) {
  boost::asio::post(pool_, [&key, task = std::move(task)]() mutable { task(&key); });
}

void SerialPool::grant(std::string_view key, Task task) {
  std::lock_guard lock(mutex_);
  Key& k = lookup(key);
  if (k.busy) {
    k.waiting.push_back(std::move(task));
    return;
  }
  k.busy = true;
  if (k.at_once > 0) {
    k.deferred = std::move(task);
    return;
  }
  start(k, std::move(task));
}

void SerialPool::release(Key& key) {
  std::lock_guard lock(mutex_);
  if (key.waiting.empty()) {
    key.busy = false;
    return;
  }
  Task next = std::move(key.waiting.front());
  key.waiting.pop_front();
  start(key, std::move(next));
}

SerialPool::Key* SerialPool::begin_at_once(std::string_view key) {
  std::lock_guard lock(mutex_);
  Key& k = lookup(key);
  if (k.busy || !k.waiting.empty()) return nullptr;
  ++k.at_once;
  return &k;
}

void SerialPool::end_at_once(Key& key) {
  std::lock_guard lock(mutex_);
  if (--key.at_once > 0 || !key.deferred) return;
  Task task = std::move(*key.deferred);
  key.deferred.reset();
  start(key, std::move(task));
}

void SerialPool::acquire(std::vector<std::string> keys, std::shared_ptr<std::vector<Key*>> held, Job job) {
  const std::string key = keys[held->size()];
  grant(key, [this, keys = std::move(keys), held, job = std::move(job)](Key* k) mutable {
    held->push_back(k);
    // This key's turn is kept while the next one's is waited for.
    if (held->size() < keys.size()) return acquire(std::move(keys), held, std::move(job));
    job(true);
  });
}

bool SerialPool::in_flight(std::string_view key) {
  std::lock_guard lock(mutex_);
  auto it = keys_.find(key);
  return it != keys_.end() && (it->second->busy || !it->second->waiting.empty());
}

SerialPool& engine_turns() {
  // Enough threads that outputs waiting out a capture do not hold up the others; never torn
  // down, so that a call still running at exit does not meet a destroyed pool.
  static SerialPool* turns = new SerialPool(std::max(8u, std::thread::hardware_concurrency()));
  return *turns;
}

}  // namespace vestrel::util
