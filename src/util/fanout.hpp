// The threads that carry a change out to its many watchers (the /ws clients, the control
// ports' connections), beside the I/O threads that serve requests: a request never queues
// behind a fan-out, however many watch.
#pragma once
#include <boost/asio/thread_pool.hpp>

namespace vestrel::util {

boost::asio::thread_pool& fanout_pool();
// How many threads the pool has.
unsigned fanout_threads();

// Hands the memory freed by a crowd of watchers that went (their buffers, their coroutines)
// back to the system a moment later, once for the whole crowd: the allocator keeps freed memory
// for reuse otherwise, and the process would stay as large as its largest crowd.
void return_freed_memory_soon();
// From now on, every few seconds: when the resident memory the allocator holds free has grown
// well past what the last trim left (a long message read on a connection that stays, a burst
// whose connections are gone), it goes back to the system.
void keep_returning_freed_memory();

}  // namespace vestrel::util
