// Slow calls (bcrypt, fsync) off the I/O threads: `co_await util::offload(fn)` runs `fn` on a
// small thread pool and resumes the caller on its own executor with what `fn` returned.
#pragma once
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vestrel::util {

// The pool of the store writes and their fsync: two threads, so that one slow disk cannot
// hold every save while another store waits.
boost::asio::thread_pool& offload_pool();

namespace detail {

// Completes the awaiting coroutine with what `work(turn)` returns, on the coroutine's own
// executor. `submit` is handed the job, to be called once on the thread that is to do the
// work, with whether the work gets its turn; an exception of `work` is rethrown in the caller.
// The caller's cancellation does not stop the work: the caller resumes after it.
template <class Result, class Submit, class Work>
boost::asio::awaitable<Result> complete_elsewhere(Submit submit, Work work) {
  namespace asio = boost::asio;
  auto initiate = [](auto handler, Submit submit, Work work) {
    // Keeps the caller's executor alive (a test's io_context would otherwise run dry).
    auto guard = asio::make_work_guard(asio::get_associated_executor(handler));
    submit([handler = std::move(handler), guard = std::move(guard), work = std::move(work)](bool turn) mutable {
      std::exception_ptr error;
      std::optional<Result> result;
      try {
        result.emplace(work(turn));
      } catch (...) {
        error = std::current_exception();
      }
      // The guard travels with the completion and ends on the caller's thread: once the post is
      // made this thread touches nothing of the caller's, which may be gone a moment later.
      auto ex = guard.get_executor();
      asio::post(ex, [handler = std::move(handler), guard = std::move(guard), error,
                      result = std::move(result)]() mutable {
        std::move(handler)(error, std::move(result));
        guard.reset();
      });
    });
  };
  std::optional<Result> result =
      co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, std::optional<Result>)>(
          std::move(initiate), asio::use_awaitable, std::move(submit), std::move(work));
  co_return std::move(*result);
}

}  // namespace detail

// Runs `fn` on `ex` (a strand of a pool keeps the calls in the order they were made), resumes
// the awaiting coroutine on its own executor, and rethrows an exception of `fn` in the caller;
// the caller's cancellation does not stop `fn`.
template <class Executor, class F>
boost::asio::awaitable<std::invoke_result_t<F&>> offload_to(Executor ex, F fn) {
  using R = std::invoke_result_t<F&>;
  auto submit = [ex](auto job) {
    boost::asio::post(ex, [job = std::move(job)]() mutable { job(true); });
  };
  if constexpr (std::is_void_v<R>) {
    co_await detail::complete_elsewhere<std::monostate>(std::move(submit), [fn = std::move(fn)](bool) mutable {
      fn();
      return std::monostate{};
    });
  } else {
    co_return co_await detail::complete_elsewhere<R>(std::move(submit),
                                                     [fn = std::move(fn)](bool) mutable { return fn(); });
  }
}

// Runs `fn` on `pool`; the awaiting coroutine is resumed on its own executor, never on the
// pool. An exception of `fn` is rethrown in the caller. The caller's cancellation does not
// stop `fn`: it runs to its end and the caller resumes after it.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> offload(boost::asio::thread_pool& pool, F fn) {
  return offload_to(pool.get_executor(), std::move(fn));
}

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> offload(F fn) {
  return offload(offload_pool(), std::move(fn));
}

}  // namespace vestrel::util
