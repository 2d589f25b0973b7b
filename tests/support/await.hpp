// Waiting in tests: one coroutine run to its end on an io_context of its own, a condition polled
// until it holds, and whether a process still exists.
#pragma once
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <optional>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace vestrel::test {

// An io_context that lives as long as the test process. The pools that complete awaited work
// (store saves, sign-ins, engine turns, the fan-out) post the completion and then finish the
// post, release their copy of the caller's executor and so on, on their own threads: an
// io_context destroyed as soon as the awaiting code returned would be used after it is freed.
// A server process never destroys its io_context; each test runs in a process of its own.
inline boost::asio::io_context& lasting_io_context() {
  static std::mutex mutex;
  static auto* kept = new std::vector<std::unique_ptr<boost::asio::io_context>>();
  std::lock_guard lock(mutex);
  return *kept->emplace_back(std::make_unique<boost::asio::io_context>());
}

template <class T>
T await(boost::asio::awaitable<T> body) {
  boost::asio::io_context& io = lasting_io_context();
  std::exception_ptr failed;
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(io, std::move(body), [&](std::exception_ptr e) { failed = e; });
    io.run();
    if (failed) std::rethrow_exception(failed);
  } else {
    std::optional<T> out;
    boost::asio::co_spawn(io, std::move(body), [&](std::exception_ptr e, T v) {
      failed = e;
      if (!e) out = std::move(v);
    });
    io.run();
    if (failed) std::rethrow_exception(failed);
    return std::move(*out);
  }
}

// Polls `f` every 10 ms until it holds or the time-out passes; its last value.
template <class F>
bool eventually(F f, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return f();
}

inline bool process_exists(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

}  // namespace vestrel::test
