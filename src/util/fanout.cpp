// The pool behind `util::fanout_pool`.
#include "util/fanout.hpp"

#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <thread>

#include <boost/asio/steady_timer.hpp>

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

unsigned fanout_threads() {
  // Half the processors, at most four: watchers share what the requests leave.
  return std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u);
}

boost::asio::thread_pool& fanout_pool() {
  // Never torn down, so that a stream still open at exit does not meet a destroyed pool.
  static auto* pool = [] {
    const unsigned threads = fanout_threads();
    auto* p = new boost::asio::thread_pool(threads);
    name_threads(*p, threads, "vestrel-fanout");
    return p;
  }();
  return *pool;
}

namespace {

constexpr auto kQuietBeforeTrim = std::chrono::milliseconds(500);
// While connections keep ending, a trim waits no longer than this: a steady trickle would
// otherwise keep what a burst before it left.
constexpr auto kLongestWait = std::chrono::seconds(3);
std::atomic<std::int64_t> g_last_gone{0};  // steady clock, in nanoseconds
std::atomic<bool> g_trim_due{false};

void trim_when_quiet(std::shared_ptr<boost::asio::steady_timer> timer, std::chrono::steady_clock::time_point due_since) {
  timer->async_wait([timer, due_since](const boost::system::error_code&) {
    using Clock = std::chrono::steady_clock;
    const auto last = Clock::time_point(Clock::duration(g_last_gone.load()));
    const auto now = Clock::now();
    if (now - last < kQuietBeforeTrim && now - due_since < kLongestWait) {
      // More went meanwhile: wait until the crowd has gone.
      timer->expires_at(std::min(last + kQuietBeforeTrim, due_since + kLongestWait));
      trim_when_quiet(timer, due_since);
      return;
    }
    g_trim_due = false;
    ::malloc_trim(0);
  });
}

}  // namespace

namespace {

constexpr auto kWatchEvery = std::chrono::seconds(2);
constexpr std::size_t kWorthTrimming = 8u << 20;

std::size_t resident_bytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  unsigned long size = 0, resident = 0;
  const int got = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  return got == 2 ? resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

// Resident memory the allocator does not hold in use: the program's own pages and stacks, which
// stay as they are, and the freed memory it has not yet given back.
std::size_t resident_not_in_use() {
  const auto info = ::mallinfo2();
  const std::size_t in_use = info.uordblks + info.hblkhd;
  const std::size_t resident = resident_bytes();
  return resident > in_use ? resident - in_use : 0;
}

// `idle`: what `resident_not_in_use` was after the last trim (or less since). Freed memory that
// stays resident past it by a good margin goes back: a burst that raised and then freed it,
// whatever the process's size was at its highest.
void watch_resident(std::shared_ptr<boost::asio::steady_timer> timer, std::size_t idle) {
  timer->expires_after(kWatchEvery);
  timer->async_wait([timer, idle](const boost::system::error_code& ec) {
    if (ec) return;
    std::size_t next = idle;
    const std::size_t now = resident_not_in_use();
    if (now > idle + kWorthTrimming) {
      ::malloc_trim(0);
      next = resident_not_in_use();
    } else if (now < idle) {
      next = now;
    }
    watch_resident(timer, next);
  });
}

}  // namespace

void keep_returning_freed_memory() {
  watch_resident(std::make_shared<boost::asio::steady_timer>(fanout_pool().get_executor()), resident_not_in_use());
}

void return_freed_memory_soon() {
  const auto now = std::chrono::steady_clock::now();
  g_last_gone = now.time_since_epoch().count();
  if (g_trim_due.exchange(true)) return;  // the one already on its way covers this one too
  trim_when_quiet(std::make_shared<boost::asio::steady_timer>(fanout_pool().get_executor(), kQuietBeforeTrim), now);
}

}  // namespace vestrel::util
