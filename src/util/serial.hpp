// Blocking calls that must keep their order per key (an engine output), made away from the I/O
// threads: `co_await turns.run(key, fn)` runs `fn` on the pool once every call made earlier for
// the same key has had its turn, and resumes the caller on its own executor with what `fn`
// returned. A turn ends only once its caller has run on to its next wait (for a request: until
// its reply is on its way), so that callers are answered in the order their calls were made.
#pragma once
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
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vestrel::util {

class SerialPool {
 public:
  // Keys share a lane by their hash, so two keys on one lane take turns too (never out of
  // order, only sometimes later than they need).
  class Lane {
   private:
    friend class SerialPool;
    std::mutex mutex;
    std::deque<std::function<void()>> waiting;
    bool busy = false;
  };

  // `threads` run the calls, spread over `lanes` queues.
  SerialPool(std::size_t threads, std::size_t lanes);
  SerialPool(const SerialPool&) = delete;
  SerialPool& operator=(const SerialPool&) = delete;

  // The caller's turn starts when it awaits: two callers for one key run in the order they
  // awaited. An exception of `fn` is rethrown in the caller; the caller's cancellation does not
  // stop `fn`.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&>> run(std::string_view key, F fn) {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
      co_await in_turn<std::monostate>(lane(key), [fn = std::move(fn)]() mutable {
        fn();
        return std::monostate{};
      });
    } else {
      co_return co_await in_turn<R>(lane(key), std::move(fn));
    }
  }

  // `fn(i)` for every i below `keys.size()`, in that order, each in the turn of `keys[i]`:
  // one call after the other on the pool, without coming back to the caller between them (a
  // call's lane is free again once the next is queued), then the caller resumes with every
  // result. An exception of a call ends the run there and is rethrown in the caller.
  template <class F>
  boost::asio::awaitable<std::vector<std::invoke_result_t<F&, std::size_t>>> run_in_order(std::vector<std::string> keys,
                                                                                         F fn) {
    using R = std::invoke_result_t<F&, std::size_t>;
    namespace asio = boost::asio;
    if (keys.empty()) co_return std::vector<R>{};
    auto initiate = [this](auto handler, std::vector<std::string> keys, F fn) {
      using Handler = decltype(handler);
      struct Run {
        Handler handler;
        decltype(asio::make_work_guard(asio::get_associated_executor(std::declval<Handler&>()))) guard;
        std::vector<std::string> keys;
        F fn;
        std::vector<R> results;
        std::exception_ptr error;
      };
      auto ex = asio::get_associated_executor(handler);
      auto run = std::make_shared<Run>(Run{std::move(handler), asio::make_work_guard(ex), std::move(keys), std::move(fn), {}, {}});
      run->results.reserve(run->keys.size());
      // Each call queues the next in that one's lane as its last step.
      auto step = std::make_shared<std::function<void(std::size_t)>>();
      *step = [this, run, weak = std::weak_ptr(step)](std::size_t i) {
        Lane& here = lane(run->keys[i]);
        try {
          run->results.push_back(run->fn(i));
        } catch (...) {
          run->error = std::current_exception();
        }
        release(here);
        if (!run->error && i + 1 < run->keys.size()) {
          auto next = weak.lock();
          enqueue(lane(run->keys[i + 1]), [next, i] { (*next)(i + 1); });
          return;
        }
        auto ex = run->guard.get_executor();
        asio::post(ex, [run] {
          std::move(run->handler)(run->error, std::move(run->results));
          run->guard.reset();
        });
      };
      enqueue(lane(run->keys[0]), [step] { (*step)(0); });
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, std::vector<R>)>(
        std::move(initiate), asio::use_awaitable, std::move(keys), std::move(fn));
  }

  Lane& lane(std::string_view key);

 private:
  void enqueue(Lane& lane, std::function<void()> job);
  void release(Lane& lane);

  template <class Result, class Work>
  boost::asio::awaitable<Result> in_turn(Lane& lane, Work work) {
    namespace asio = boost::asio;
    auto initiate = [this, &lane](auto handler, Work work) {
      auto guard = asio::make_work_guard(asio::get_associated_executor(handler));
      // Held by a shared pointer: the lane's queue holds copyable jobs.
      auto job = std::make_shared<std::optional<std::tuple<decltype(handler), decltype(guard), Work>>>(
          std::in_place, std::move(handler), std::move(guard), std::move(work));
      enqueue(lane, [this, &lane, job] {
        auto& [h, g, w] = **job;
        std::exception_ptr error;
        std::optional<Result> result;
        try {
          result.emplace(w());
        } catch (...) {
          error = std::current_exception();
        }
        auto ex = g.get_executor();
        asio::post(ex, [this, &lane, job, error, result = std::move(result)]() mutable {
          auto& [handler, guard, unused] = **job;
          std::move(handler)(error, std::move(result));
          // The caller has run on to its next wait: the next call of the lane may start.
          release(lane);
          guard.reset();
          job->reset();
        });
      });
    };
    std::optional<Result> result =
        co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, std::optional<Result>)>(
            std::move(initiate), asio::use_awaitable, std::move(work));
    co_return std::move(*result);
  }

  boost::asio::thread_pool pool_;
  std::vector<std::unique_ptr<Lane>> lanes_;
};

// The engine's calls that may block (receivers and senders made or destroyed, pumps stopped and
// joined, mode changes, the preview selection), in the order the requests came for each output.
SerialPool& engine_turns();

}  // namespace vestrel::util
