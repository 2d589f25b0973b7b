// Giving freed memory back, and the server's own mapped blocks.
#include "util/memory.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "util/fanout.hpp"

namespace vestrel::util {

namespace {

// The one thread that trims, and the timers that lead to it: a trim never holds up a request.
// Never torn down, as the fan-out pool.
boost::asio::thread_pool& trimmer() {
  static auto& pool = lasting_pool(1, "vestrel-memory");
  // The timers' reactor (a descriptor of its own) is made with the first timer: made here, apart
  // from the pool, so that a call that finds no descriptor for it throws and the next one tries
  // again with the same pool.
  static const bool reactor = [] {
    boost::asio::steady_timer first(pool.get_executor());
    return true;
  }();
  (void)reactor;
  return pool;
}

// ---- the server's own mapped blocks ----

std::atomic<std::size_t> g_mapped{0};  // bytes

std::size_t page_size() {
  static const auto size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

std::size_t mapped_length(std::size_t n) { return (n + page_size() - 1) / page_size() * page_size(); }

// ---- what is resident ----

std::size_t resident_bytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  unsigned long size = 0, resident = 0;
  const int got = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  return got == 2 ? resident * page_size() : 0;
}

// Resident memory the allocator does not hold in use: the program's own pages and stacks, which
// stay as they are, and the freed memory it has not yet given back. The server's own mapped
// blocks are in use too.
std::size_t resident_not_in_use() {
  const auto info = ::mallinfo2();
  const std::size_t in_use = info.uordblks + info.hblkhd + g_mapped.load(std::memory_order_relaxed);
  const std::size_t resident = resident_bytes();
  return resident > in_use ? resident - in_use : 0;
}

// What `resident_not_in_use` was after the last trim, or less since. On the trimmer's thread.
std::size_t g_idle = 0;

// On the trimmer's thread.
void trim() {
  ::malloc_trim(0);
  g_idle = resident_not_in_use();
}

// ---- when to trim ----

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
    trim();
  });
}

constexpr auto kWatchEvery = std::chrono::seconds(2);
constexpr std::size_t kWorthTrimming = 8u << 20;

// Freed memory that stays resident well past what the last trim left goes back: a burst that
// raised and then freed it, whatever the process's size was at its highest; `TrimPacing` spaces
// the trims out while it keeps coming back.
void watch_resident(std::shared_ptr<boost::asio::steady_timer> timer, TrimPacing pacing) {
  timer->expires_after(kWatchEvery);
  timer->async_wait([timer, pacing](const boost::system::error_code& ec) mutable {
    if (ec) return;
    const std::size_t now = resident_not_in_use();
    if (now < g_idle) g_idle = now;
    if (pacing.look(now > g_idle + kWorthTrimming)) trim();
    watch_resident(timer, pacing);
  });
}

}  // namespace

bool TrimPacing::look(bool over) {
  if (!over) {
    if (quiet_ < kLongestTrimBackoff) ++quiet_;
    if (quiet_ == kLongestTrimBackoff) {
      backoff_ = skip_ = 0;
    } else if (skip_ > 0) {
      --skip_;
    }
    return false;
  }
  quiet_ = 0;
  if (skip_ > 0) {
    --skip_;
    return false;
  }
  skip_ = backoff_;
  backoff_ = std::min(kLongestTrimBackoff, std::max(1u, backoff_ * 2));
  return true;
}

void keep_returning_freed_memory() {
  boost::asio::post(trimmer(), [] {
    g_idle = resident_not_in_use();
    watch_resident(std::make_shared<boost::asio::steady_timer>(trimmer().get_executor()), TrimPacing{});
  });
}

void prepare_returning_freed_memory() noexcept {
  try {
    trimmer();
  } catch (const std::exception&) {
  }
}

void return_freed_memory_soon() noexcept {
  const auto now = std::chrono::steady_clock::now();
  g_last_gone = now.time_since_epoch().count();
  if (g_trim_due.exchange(true)) return;  // the one already on its way covers this one too
  try {
    trim_when_quiet(std::make_shared<boost::asio::steady_timer>(trimmer().get_executor(), kQuietBeforeTrim), now);
  } catch (const std::exception&) {
    g_trim_due = false;
  }
}

void* map_block(std::size_t n) {
  if (n < kMappedBlock) {
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
  }
  void* p = ::mmap(nullptr, mapped_length(n), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  g_mapped.fetch_add(mapped_length(n), std::memory_order_relaxed);
  return p;
}

void unmap_block(void* p, std::size_t n) noexcept {
  if (!p) return;
  if (n < kMappedBlock) {
    std::free(p);
    return;
  }
  ::munmap(p, mapped_length(n));
  g_mapped.fetch_sub(mapped_length(n), std::memory_order_relaxed);
}

}  // namespace vestrel::util
