// Blocking calls that must keep their order per key (an engine output), made away from the I/O
// threads: `co_await turns.run(key, fn)` runs `fn` on the pool once every call made earlier for
// the same key has run, and resumes the caller on its own executor with what `fn` returned.
#pragma once
#include <cstddef>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "util/offload.hpp"

namespace vestrel::util {

class SerialPool {
 public:
  using Lane = boost::asio::strand<boost::asio::thread_pool::executor_type>;

  // `threads` run the calls; keys share `lanes` queues by their hash, so two keys on one lane
  // take turns too (never out of order, only sometimes later than they need).
  SerialPool(std::size_t threads, std::size_t lanes);
  SerialPool(const SerialPool&) = delete;
  SerialPool& operator=(const SerialPool&) = delete;

  // The caller's turn starts when it awaits: two callers for one key run in the order they
  // awaited. An exception of `fn` is rethrown in the caller; the caller's cancellation does not
  // stop `fn`.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&>> run(std::string_view key, F fn) {
    return offload_to(lane(key), std::move(fn));
  }

  const Lane& lane(std::string_view key) const;

 private:
  boost::asio::thread_pool pool_;
  std::vector<Lane> lanes_;
};

// The engine's calls that may block (receivers and senders made or destroyed, pumps stopped and
// joined, mode changes, the preview selection), in the order the requests came for each output.
SerialPool& engine_turns();

}  // namespace vestrel::util
