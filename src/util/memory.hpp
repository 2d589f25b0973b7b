// The server's own memory after a burst: freed memory handed back to the system, and large
// buffers mapped by the server itself. The process shares its allocator with the NDI runtime,
// so nothing here changes how the allocator behaves for anyone else, and nothing here reaches
// into how the allocator or the event loop keep their memory: only their public interfaces.
#pragma once
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>

namespace vestrel::util {

// Hands the memory freed by a crowd of watchers that went (their buffers, their coroutines)
// back to the system a moment later, once for the whole crowd: the allocator keeps freed memory
// for reuse otherwise, and the process would stay as large as its largest crowd. Never throws
// (it runs as a connection's last act): with no descriptor left for the trimmer's event loop,
// this crowd's memory stays, and the next one's end tries again.
void return_freed_memory_soon() noexcept;
// Makes the thread and the event loop that give freed memory back, now, while a server starts:
// made at the first connection that ends, they could find the descriptors all taken. Should
// they not be made now either, the next call (or crowd's end) tries again.
void prepare_returning_freed_memory() noexcept;
// From now on, every few seconds: when the resident memory the allocator holds free has grown
// well past what the last trim left (a long message read on a connection that stays, a burst
// whose connections are gone), it goes back to the system.
void keep_returning_freed_memory();

// How far apart the watch's trims fall. Freed memory that keeps coming back (a runtime's
// pictures allocated and freed for every frame) is taken again as fast as it is freed: giving
// it back at every look would only cost the frames page faults. So each trim of the watch
// makes the next one wait longer, up to `kLongestTrimBackoff` looks; only when the looks have
// found the excess gone for that many looks in a row does the next trim come at once again. A
// look that finds the excess gone by chance (4K pictures held by the runtime at that moment)
// changes nothing.
inline constexpr unsigned kLongestTrimBackoff = 32;
class TrimPacing {
 public:
  // One look: `over` when the freed memory is well past what the last trim left. True when a
  // trim is due now.
  bool look(bool over);

 private:
  unsigned backoff_ = 0;  // looks the trim after the next waits
  unsigned skip_ = 0;     // looks still to wait before the next trim
  unsigned quiet_ = 0;    // looks in a row that found no excess
};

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
