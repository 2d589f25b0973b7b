// The threads that carry a change out to its many watchers (the /ws clients, the control
// ports' connections), beside the I/O threads that serve requests: a request never queues
// behind a fan-out, however many watch.
#pragma once
#include <boost/asio/thread_pool.hpp>

namespace vestrel::util {

boost::asio::thread_pool& fanout_pool();
// A pool of `threads` threads, each named `name` (as `top -H` and a debugger show them), for
// the process's lifetime: it is never torn down, so that work still posted at exit does not
// meet a destroyed pool.
boost::asio::thread_pool& lasting_pool(unsigned threads, const char* name);
// How many threads the pool has.
unsigned fanout_threads();

}  // namespace vestrel::util
