// Calls that must keep their order per key (an engine output), the blocking ones made away from
// the I/O threads: `co_await turns.run(key, fn)` runs `fn` on the pool once every call made
// earlier for the same key has had its turn, and resumes the caller on its own executor with
// what `fn` returned. A turn ends as soon as `fn` has returned (its event is sent inside `fn`),
// not when the caller resumes: the next call of the key need not wait for a thread wake-up.
// `run_now_or_in_turn` makes a quick call at once on the caller's thread while its key has no
// turn in flight; keys never wait for each other.
#pragma once
#include <algorithm>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "util/offload.hpp"

namespace vestrel::util {

class SerialPool {
 public:
  explicit SerialPool(std::size_t threads);
  SerialPool(const SerialPool&) = delete;
  SerialPool& operator=(const SerialPool&) = delete;

  // The caller's turn starts when it awaits: two callers for one key run in the order they
  // awaited. An exception of `fn` is rethrown in the caller; the caller's cancellation does not
  // stop `fn`.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&>> run(std::string_view key, F fn) {
    std::vector<std::string> keys;
    keys.emplace_back(key);
    return run_holding(std::move(keys), std::move(fn));
  }

  // `fn` in the turns of all `keys` at once (a change that carries one key's state to another).
  // The turns are taken in sorted order, so that two such calls never wait for each other.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&>> run_holding(std::vector<std::string> keys, F fn) {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
      return as_void(holding<std::monostate>(std::move(keys), [fn = std::move(fn)]() mutable {
        fn();
        return std::monostate{};
      }));
    } else {
      return holding<R>(std::move(keys), std::move(fn));
    }
  }

  // `now()` at once on the caller's thread when `key` has no turn in flight or waiting (calls
  // made at once for one key take turns among themselves there); `now` returns nothing when
  // the call would block after all, and then `fn` runs in the key's turn as `run` runs it. A
  // turn asked for meanwhile starts once the calls made at once are done.
  template <class Now, class F>
  boost::asio::awaitable<std::invoke_result_t<F&>> run_now_or_in_turn(std::string_view key, Now now, F fn) {
    if (Key* k = begin_at_once(key)) {
      Finishing done{*this, *k};
      std::lock_guard order(k->at_once_order);
      if (auto r = now()) co_return std::move(*r);
    }
    co_return co_await run(key, std::move(fn));
  }

  // `fn(i)` for every i below `keys.size()`, in that order, each in the turn of `keys[i]`:
  // one call after the other on the pool, without coming back to the caller between them (a
  // call's turn ends once the next is queued), then the caller resumes with every result. An
  // exception of a call ends the run there and is rethrown in the caller.
  template <class F>
  boost::asio::awaitable<std::vector<std::invoke_result_t<F&, std::size_t>>> run_in_order(std::vector<std::string> keys,
                                                                                         F fn) {
    using R = std::invoke_result_t<F&, std::size_t>;
    struct Run {
      std::vector<std::string> keys;
      F fn;
      std::vector<R> results;
      std::exception_ptr error;
      Job finish;
    };
    auto run = std::make_shared<Run>(Run{std::move(keys), std::move(fn), {}, {}, {}});
    return detail::complete_elsewhere<std::vector<R>>(
        [this, run](auto job) mutable {
          if (run->keys.empty()) return job(true);
          run->finish = std::move(job);
          step_in_order(run, 0);
        },
        [run](bool) mutable {
          if (run->error) std::rethrow_exception(run->error);
          return std::move(run->results);
        });
  }

  // True while `key` has a turn in flight or waiting.
  bool in_flight(std::string_view key);

 private:
  using Job = std::move_only_function<void(bool)>;
  struct Key;
  using Task = std::move_only_function<void(Key*)>;
  struct Key {
    std::mutex at_once_order;  // held across a call made at once
    std::size_t at_once = 0;   // calls being made at once
    bool busy = false;         // a turn in flight (or granted, to start once `at_once` is 0)
    std::optional<Task> deferred;
    std::deque<Task> waiting;
  };
  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Releasing {
    SerialPool& pool;
    const std::vector<Key*>& keys;
    ~Releasing() {
      for (auto it = keys.rbegin(); it != keys.rend(); ++it) pool.release(**it);
    }
  };
  struct Finishing {
    SerialPool& pool;
    Key& key;
    ~Finishing() { pool.end_at_once(key); }
  };

  // Written as plain functions that hand back the awaitable of `complete_elsewhere`: g++ 12
  // mishandles a coroutine's parameters moved into the lambdas of its own co_await.
  template <class R, class F>
  boost::asio::awaitable<R> holding(std::vector<std::string> keys, F fn) {
    if (keys.empty()) keys.emplace_back();
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    auto held = std::make_shared<std::vector<Key*>>();
    return detail::complete_elsewhere<R>(
        [this, keys = std::move(keys), held](auto job) mutable { acquire(std::move(keys), held, std::move(job)); },
        [this, held, fn = std::move(fn)](bool) mutable -> R {
          Releasing done{*this, *held};
          return fn();
        });
  }
  static boost::asio::awaitable<void> as_void(boost::asio::awaitable<std::monostate> done) { co_await std::move(done); }

  // Takes the turns of `keys` one after the other, then calls `job(true)` on the pool.
  void acquire(std::vector<std::string> keys, std::shared_ptr<std::vector<Key*>> held, Job job);
  template <class Run>
  void step_in_order(std::shared_ptr<Run> run, std::size_t i) {
    grant(run->keys[i], [this, run, i](Key* key) {
      Key& k = *key;
      try {
        run->results.push_back(run->fn(i));
      } catch (...) {
        run->error = std::current_exception();  // the rest is not made
      }
      if (!run->error && i + 1 < run->keys.size()) {
        step_in_order(run, i + 1);
        release(k);
        return;
      }
      release(k);
      auto finish = std::move(run->finish);
      finish(true);
    });
  }

  // Under `mutex_`: the key's record, made when it has none.
  Key& lookup(std::string_view key);
  // Queues `task` to run on the pool in the key's turn.
  void grant(std::string_view key, Task task);
  void start(Key& key, Task task);
  void release(Key& key);
  Key* begin_at_once(std::string_view key);
  void end_at_once(Key& key);

  boost::asio::thread_pool pool_;
  std::mutex mutex_;  // every key's counters and queues
  std::unordered_map<std::string, std::unique_ptr<Key>, StringHash, std::equal_to<>> keys_;
  std::size_t prune_at_ = 1024;
};

// The engine's calls that may block (receivers and senders made or destroyed, pumps stopped and
// joined, mode changes, the preview selection), in the order the requests came for each output.
SerialPool& engine_turns();

}  // namespace vestrel::util
