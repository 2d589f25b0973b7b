// Giving freed memory back, the work before it, and the server's own mapped blocks.
#include "util/memory.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "util/fanout.hpp"

namespace vestrel::util {

namespace {

// The one thread that trims, and the timers that lead to it: the copies of what outlives a
// burst are made here, so that they lie in this thread's heap, which holds little else, not
// amid the freed buffers of a crowd's threads. Never torn down, as the fan-out pool.
boost::asio::thread_pool& trimmer() {
  static auto& pool = []() -> boost::asio::thread_pool& {
    auto& p = lasting_pool(1, "vestrel-memory");
    // The timers' reactor (a descriptor of its own) is made with the first timer: made now.
    boost::asio::steady_timer first(p.get_executor());
    return p;
  }();
  return pool;
}

// ---- the work before a trim ----

struct Hooks {
  std::mutex mutex;
  std::uint64_t next = 1;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> work;
};

Hooks& hooks() {
  // Never torn down: a registration may be dropped during exit.
  static auto* h = new Hooks;
  return *h;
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

// ---- the thread caches ----

// The allocator's cache of freed small blocks for a thread (glibc's: up to 7 blocks of each of
// its 64 sizes, requests of 24 to 1032 bytes in steps of 16). Freeing puts a block into the
// freeing thread's cache while that has room, into the heap it came from otherwise.
constexpr int kCachedPerSize = 7;
constexpr std::size_t kCachedSizes = 64;
std::size_t cached_size(std::size_t i) { return 24 + 16 * i; }

// The blocks a thread's cache held, taken out of it by allocating them again.
struct Taken {
  std::array<void*, kCachedSizes * kCachedPerSize> blocks;
};

std::unique_ptr<Taken> take_thread_cache() {
  auto t = std::make_unique<Taken>();
  for (std::size_t i = 0; i < kCachedSizes; ++i)
    for (int k = 0; k < kCachedPerSize; ++k) t->blocks[i * kCachedPerSize + k] = std::malloc(cached_size(i));
  return t;
}

// On the trimmer's thread: its own cache is filled first (with blocks of its own heap, which
// holds little else), so that the taken blocks go back to their heaps.
void free_past_full_cache(const Taken& t) {
  for (std::size_t i = 0; i < kCachedSizes; ++i) {
    void* own[kCachedPerSize];
    for (auto& p : own) p = std::malloc(cached_size(i));
    for (auto* p : own) std::free(p);
  }
  for (void* p : t.blocks) std::free(p);
}

struct Pool {
  std::uint64_t id;
  EmptiedThreadCaches::Post post;
  unsigned threads;
};

// The registered pools. The mutex is held while a trim posts to them, so that a pool is never
// posted to once its registration is gone. Never torn down, as the trimmer, whose thread may
// still be in a trim while the process exits.
struct Pools {
  std::mutex mutex;
  std::vector<Pool> list;
  std::uint64_t next = 1;
};

Pools& pools() {
  static auto* p = new Pools;
  return *p;
}

std::atomic<std::uint64_t> g_round{0};
thread_local std::uint64_t t_emptied_round = 0;

void finish_trim();

// One trim's emptying of the thread caches: each thread takes its cache's blocks, and the
// trimmer frees them. The trim goes on when every thread of every pool has done so, or after a
// moment without them (a thread kept busy).
struct Emptying {
  std::uint64_t round;
  std::atomic<std::size_t> pools_left;
  std::atomic<bool> finished{false};
  boost::asio::steady_timer deadline;  // on the trimmer
  Emptying(std::uint64_t r, std::size_t pools, const boost::asio::any_io_executor& on)
      : round(r), pools_left(pools), deadline(on) {}
  void pool_done() {
    if (--pools_left == 0) finish();
  }
  void finish() {
    if (finished.exchange(true)) return;
    boost::asio::post(deadline.get_executor(), [] { finish_trim(); });
  }
};

// A pool's jobs go to whichever of its threads is free: one for each thread is posted at once;
// a job that finds its thread's cache emptied in this round already has the trimmer post
// another a moment later, a bounded number of times, until every thread had one. Posted from
// outside the pool once its threads are idle, a job wakes the thread that has waited longest,
// not the one that just ran.
struct PoolEmptying {
  std::shared_ptr<Emptying> all;
  Pool pool;
  std::atomic<unsigned> left;
  std::atomic<unsigned> posts{0};
  std::atomic<bool> done{false};
  PoolEmptying(std::shared_ptr<Emptying> a, Pool p) : all(std::move(a)), pool(std::move(p)), left(pool.threads) {}
  void end() {
    if (!done.exchange(true)) all->pool_done();
  }
};

constexpr auto kLongestEmptying = std::chrono::milliseconds(500);
constexpr auto kPostAgainAfter = std::chrono::milliseconds(1);
constexpr unsigned kPostsPerThread = 32;

void empty_job(const std::shared_ptr<PoolEmptying>& e) {
  if (t_emptied_round != e->all->round) {
    t_emptied_round = e->all->round;
    boost::asio::post(trimmer(), [taken = take_thread_cache()] { free_past_full_cache(*taken); });
    if (--e->left == 0) return e->end();
  }
  if (e->done.load() || e->all->finished.load()) return;
  if (e->posts.fetch_add(1) >= kPostsPerThread * e->pool.threads) return e->end();
  auto again = std::make_shared<boost::asio::steady_timer>(trimmer().get_executor(), kPostAgainAfter);
  again->async_wait([again, e](const boost::system::error_code&) {
    if (e->done.load() || e->all->finished.load()) return;
    // Posted under the registry's lock, as the trim's first jobs, and only while the pool is
    // still registered: once its registration is gone, the pool may be too.
    auto& registered = pools();
    std::lock_guard lock(registered.mutex);
    if (std::ranges::none_of(registered.list, [&](const Pool& p) { return p.id == e->pool.id; })) return e->end();
    e->pool.post([e] { empty_job(e); });
  });
}


// ---- the trim ----

bool g_trimming = false;  // on the trimmer's thread
bool g_again = false;     // a trim was asked for while one was under way

// On the trimmer's thread: the thread caches are emptied first, then `finish_trim` runs.
void trim() {
  if (g_trimming) {
    g_again = true;
    return;
  }
  g_trimming = true;
  auto& registered = pools();
  std::lock_guard lock(registered.mutex);
  if (registered.list.empty()) {
    boost::asio::post(trimmer(), [] { finish_trim(); });
    return;
  }
  auto all = std::make_shared<Emptying>(++g_round, registered.list.size(), trimmer().get_executor());
  all->deadline.expires_after(kLongestEmptying);
  all->deadline.async_wait([all](const boost::system::error_code&) { all->finish(); });
  for (const auto& pool : registered.list) {
    auto e = std::make_shared<PoolEmptying>(all, pool);
    for (unsigned i = 0; i < pool.threads; ++i) {
      e->posts.fetch_add(1);
      pool.post([e] { empty_job(e); });
    }
  }
}

// What outlives the burst is moved first (outside the registry's lock: the work may drop the
// last owner of a registration), then freed memory goes back. On the trimmer's thread.
void finish_trim() {
  std::vector<std::function<void()>> work;
  {
    auto& h = hooks();
    std::lock_guard lock(h.mutex);
    for (const auto& [id, w] : h.work) work.push_back(w);
  }
  for (auto& w : work) w();
  work.clear();
  ::malloc_trim(0);
  g_idle = resident_not_in_use();
  g_trimming = false;
  if (g_again) {
    g_again = false;
    trim();
  }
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
// raised and then freed it, whatever the process's size was at its highest. Freed memory that is
// back at the next look after such a trim is taken again as fast as it is freed (a runtime's
// pictures allocated and freed for every frame): giving it back at every look would only cost
// the frames page faults, so the looks that trim grow further apart while it keeps coming back.
constexpr unsigned kLongestBackoff = 32;  // looks skipped at most between two trims

struct Watch {
  bool trimmed_last = false;
  unsigned backoff = 0;  // looks to skip once the excess came back after a trim
  unsigned skip = 0;     // looks still to skip
};

void watch_resident(std::shared_ptr<boost::asio::steady_timer> timer, Watch w) {
  timer->expires_after(kWatchEvery);
  timer->async_wait([timer, w](const boost::system::error_code& ec) mutable {
    if (ec) return;
    const std::size_t now = resident_not_in_use();
    const bool trimmed_last = w.trimmed_last;
    w.trimmed_last = false;
    if (now <= g_idle + kWorthTrimming) {
      w.backoff = w.skip = 0;
      if (now < g_idle) g_idle = now;
    } else if (w.skip > 0) {
      --w.skip;
    } else if (trimmed_last) {
      w.backoff = std::min(kLongestBackoff, std::max(1u, w.backoff * 2));
      w.skip = w.backoff - 1;
    } else {
      trim();
      w.trimmed_last = true;
    }
    watch_resident(timer, w);
  });
}

}  // namespace

void keep_returning_freed_memory() {
  boost::asio::post(trimmer(), [] {
    g_idle = resident_not_in_use();
    watch_resident(std::make_shared<boost::asio::steady_timer>(trimmer().get_executor()), Watch{});
  });
}

void return_freed_memory_soon() {
  const auto now = std::chrono::steady_clock::now();
  g_last_gone = now.time_since_epoch().count();
  if (g_trim_due.exchange(true)) return;  // the one already on its way covers this one too
  trim_when_quiet(std::make_shared<boost::asio::steady_timer>(trimmer().get_executor(), kQuietBeforeTrim), now);
}

// The registrations make the trimmer's thread and event loop at once: made later, at the first
// connection that ends, they could find the descriptors all taken.
BeforeTrim::BeforeTrim(std::function<void()> work) {
  trimmer();
  auto& h = hooks();
  std::lock_guard lock(h.mutex);
  id_ = h.next++;
  h.work.emplace_back(id_, std::move(work));
}

BeforeTrim::~BeforeTrim() {
  auto& h = hooks();
  std::function<void()> gone;  // destroyed after the lock: it may own what registered it
  std::lock_guard lock(h.mutex);
  auto it = std::find_if(h.work.begin(), h.work.end(), [&](const auto& w) { return w.first == id_; });
  if (it == h.work.end()) return;
  gone = std::move(it->second);
  h.work.erase(it);
}

EmptiedThreadCaches::EmptiedThreadCaches(Post post, unsigned threads) {
  trimmer();
  auto& registered = pools();
  std::lock_guard lock(registered.mutex);
  id_ = registered.next++;
  registered.list.push_back({id_, std::move(post), std::max(threads, 1u)});
}

EmptiedThreadCaches::~EmptiedThreadCaches() {
  auto& registered = pools();
  std::lock_guard lock(registered.mutex);
  std::erase_if(registered.list, [&](const Pool& p) { return p.id == id_; });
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
