// Waiting in tests: one coroutine run to its end on a fresh io_context, a condition polled
// until it holds, and whether a process still exists.
#pragma once
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <exception>
#include <thread>
#include <optional>
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace vestrel::test {

template <class T>
T await(boost::asio::awaitable<T> body) {
  boost::asio::io_context io;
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
