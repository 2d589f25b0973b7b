// The pool behind `util::fanout_pool`.
#include "util/fanout.hpp"

#include <pthread.h>

#include <algorithm>
#include <barrier>
#include <memory>
#include <thread>

namespace vestrel::util {

namespace {

// Names every thread of the pool (as `top -H` and a debugger show them): each runs one of
// these jobs, and none takes a second before all have taken one.
void name_threads(boost::asio::thread_pool& pool, unsigned threads, const char* name) {
  // Shared by the jobs: a thread may still be leaving the barrier when the others have gone on.
  auto all = std::make_shared<std::barrier<>>(static_cast<std::ptrdiff_t>(threads) + 1);
  for (unsigned i = 0; i < threads; ++i)
    boost::asio::post(pool, [all, name] {
      ::pthread_setname_np(::pthread_self(), name);
      all->arrive_and_wait();
    });
  all->arrive_and_wait();
}

}  // namespace

boost::asio::thread_pool& lasting_pool(unsigned threads, const char* name) {
  auto* pool = new boost::asio::thread_pool(threads);
  name_threads(*pool, threads, name);
  return *pool;
}

unsigned fanout_threads() {
  // Half the processors, at most four: watchers share what the requests leave.
  return std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u);
}

boost::asio::thread_pool& fanout_pool() {
  // Never torn down, so that a stream still open at exit does not meet a destroyed pool.
  static auto& pool = lasting_pool(fanout_threads(), "vestrel-fanout");
  return pool;
}

}  // namespace vestrel::util
