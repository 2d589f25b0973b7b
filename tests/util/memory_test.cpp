// The server's own memory: large texts mapped on their own, kept values copied side by side,
// and a trim that waits for every thread of a registered pool to empty its cache.
#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "support/await.hpp"
#include "util/memory.hpp"

namespace vestrel::util {
namespace {

using namespace std::chrono_literals;

std::size_t allocator_in_use() {
  const auto info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

TEST(MappedBlocks, ALargeTextLeavesTheAllocatorAsItWasAndAShortOneUsesIt) {
  const std::size_t before = allocator_in_use();
  {
    BigString large(4 << 20, 'x');
    large.append(1 << 20, 'y');  // grown, as a body read in pieces is
    EXPECT_LT(allocator_in_use(), before + kMappedBlock);
    EXPECT_EQ(large.size(), 5u << 20);
    EXPECT_EQ(large.back(), 'y');
  }
  EXPECT_LT(allocator_in_use(), before + kMappedBlock);
  BigString shorter(1000, 'z');
  EXPECT_EQ(shorter, std::string(1000, 'z'));
}

TEST(CopyAloneHeld, AValueHeldElsewhereStaysAndTheOthersAreCopiedInPlace) {
  std::mutex mutex;
  std::vector<std::shared_ptr<const std::string>> slots = {std::make_shared<const std::string>("alone"),
                                                           std::make_shared<const std::string>("shared"), nullptr};
  const auto alone = slots[0].get();
  const auto held = slots[1];
  copy_alone_held<std::string>(mutex, [&](auto&& each) {
    for (auto& s : slots) each(s);
  });
  ASSERT_TRUE(slots[0]);
  EXPECT_NE(slots[0].get(), alone);
  EXPECT_EQ(*slots[0], "alone");
  EXPECT_EQ(slots[1], held);
  EXPECT_FALSE(slots[2]);
}

// The trim's work before it runs once every thread of the pool took a job (each empties its
// thread's cache), not before.
TEST(ReturningFreedMemory, TheWorkBeforeATrimRunsAfterEveryThreadOfAPoolTookItsJob) {
  constexpr unsigned kThreads = 3;
  boost::asio::thread_pool pool(kThreads);
  // Shared with the jobs and the work, which may still run once as their registrations go.
  struct Seen {
    std::mutex mutex;
    std::set<std::thread::id> ran_on;  // under mutex
    std::atomic<std::size_t> threads_at_work{0};
    std::atomic<bool> worked{false};
  };
  auto seen = std::make_shared<Seen>();
  EmptiedThreadCaches caches(
      [&pool, seen](std::function<void()> job) {
        boost::asio::post(pool, [seen, job = std::move(job)] {
          {
            std::lock_guard lock(seen->mutex);
            seen->ran_on.insert(std::this_thread::get_id());
          }
          job();
        });
      },
      kThreads);
  BeforeTrim work([seen] {
    std::lock_guard lock(seen->mutex);
    seen->threads_at_work = seen->ran_on.size();
    seen->worked = true;
  });
  return_freed_memory_soon();
  ASSERT_TRUE(test::eventually([&] { return seen->worked.load(); }, 10s));
  EXPECT_EQ(seen->threads_at_work.load(), kThreads);
  pool.join();
}

}  // namespace
}  // namespace vestrel::util
