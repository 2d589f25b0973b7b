// The server's own memory after a burst: freed memory handed back to the system, what outlives
// a burst moved out of the burst's pages first, and large buffers mapped by the server itself.
// The process shares its allocator with the NDI runtime, so nothing here changes how the
// allocator behaves for anyone else.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace vestrel::util {

// Hands the memory freed by a crowd of watchers that went (their buffers, their coroutines)
// back to the system a moment later, once for the whole crowd: the allocator keeps freed memory
// for reuse otherwise, and the process would stay as large as its largest crowd.
void return_freed_memory_soon();
// From now on, every few seconds: when the resident memory the allocator holds free has grown
// well past what the last trim left (a long message read on a connection that stays, a burst
// whose connections are gone), it goes back to the system.
void keep_returning_freed_memory();

// While it lives, each of the `threads` threads of a pool empties its cache of small freed
// blocks before every trim; `post` hands a job to whichever of them is free. A thread keeps the
// last few small blocks of each size that it freed for its next allocations, wherever they lie:
// after a crowd has gone, those lie one or two to a page all over the heaps that the crowd's
// buffers filled, and hold those pages resident. Emptied, they go back to the heaps with the
// rest. The pool must outlive it.
class EmptiedThreadCaches {
 public:
  using Post = std::function<void(std::function<void()>)>;
  EmptiedThreadCaches(Post post, unsigned threads);
  ~EmptiedThreadCaches();
  EmptiedThreadCaches(const EmptiedThreadCaches&) = delete;
  EmptiedThreadCaches& operator=(const EmptiedThreadCaches&) = delete;

 private:
  std::uint64_t id_;
};

// Work run just before freed memory goes back, on the thread that gives it back, while it is
// registered: it copies what outlives a burst (the values a channel keeps, their texts) to
// fresh memory side by side and lets the old copies go. Made one by one amid a crowd's
// buffers, each kept value would hold a page of the crowd resident. The work must be safe to
// run from any thread; it may still run once while its registration is being dropped, so it
// reaches what it works on through a weak reference.
class BeforeTrim {
 public:
  explicit BeforeTrim(std::function<void()> work);
  ~BeforeTrim();
  BeforeTrim(const BeforeTrim&) = delete;
  BeforeTrim& operator=(const BeforeTrim&) = delete;

 private:
  std::uint64_t id_;
};

// For a `BeforeTrim` work: each value that its slot alone holds is copied to fresh memory, one
// after another, in place of the old one, which is freed after the lock. `each_slot(f)` calls
// `f` on every slot (a `std::shared_ptr<const T>&`), in the same order each time, under
// `mutex`; the copies are made outside it, and a slot that changed meanwhile keeps its value.
template <class T, class EachSlot>
void copy_alone_held(std::mutex& mutex, EachSlot each_slot) {
  std::vector<std::shared_ptr<const T>> kept;
  {
    std::lock_guard lock(mutex);
    each_slot([&](std::shared_ptr<const T>& v) { kept.push_back(v); });
  }
  std::vector<std::shared_ptr<const T>> fresh(kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i)
    if (kept[i] && kept[i].use_count() == 2) fresh[i] = std::make_shared<const T>(*kept[i]);
  std::lock_guard lock(mutex);
  std::size_t i = 0;
  each_slot([&](std::shared_ptr<const T>& v) {
    if (i < fresh.size() && fresh[i] && v == kept[i]) v.swap(fresh[i]);
    ++i;
  });
}

// Blocks of at least this many bytes are mapped on their own by `map_block` and go back to the
// system as they are freed. Kept out of the allocator, such a block never raises its
// threshold for mapping large blocks (which would leave that much of every thread heap's free
// top resident for good) and never lands in a thread heap itself.
inline constexpr std::size_t kMappedBlock = 64 * 1024;

// `n` bytes mapped on their own when `n` is at least `kMappedBlock`, from the allocator
// otherwise; throws std::bad_alloc when there is no memory. Freed with `unmap_block` and the
// same `n`.
void* map_block(std::size_t n);
void unmap_block(void* p, std::size_t n) noexcept;

// An allocator for the server's large buffers (message bodies and replies, messages read from
// peers, websocket batches): blocks of `kMappedBlock` bytes or more are mapped by `map_block`.
template <class T>
struct BlockAllocator {
  using value_type = T;
  BlockAllocator() = default;
  template <class U>
  BlockAllocator(const BlockAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(map_block(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { unmap_block(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const BlockAllocator<U>&) const noexcept {
    return true;
  }
};

// A text that may grow to megabytes: a request body, a reply, a message from a peer.
using BigString = std::basic_string<char, std::char_traits<char>, BlockAllocator<char>>;

// The same text in either kind of string (found by argument-dependent lookup, both ways round).
inline bool operator==(const BigString& a, const std::string& b) { return std::string_view(a) == std::string_view(b); }

}  // namespace vestrel::util
