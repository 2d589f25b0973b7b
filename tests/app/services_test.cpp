// The service list of the orchestrator: stops run the other way round from the starts, a stop
// that waits is awaited before the next one runs, and a task's stop aborts it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/services.hpp"
#include "support/await.hpp"

namespace vestrel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<void> wait_an_hour(asio::any_io_executor ex) {
  asio::steady_timer forever(ex, 1h);
  co_await forever.async_wait(asio::use_awaitable);
}

TEST(Services, StopTheLastStartedFirstEachAwaitedInTurn) {
  std::vector<std::string> log;
  test::await([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Services services;
    services.started(stop_now([&] { log.push_back("stop engine"); }));
    services.start([&] {
      log.push_back("start slow");
      return [&, ex]() -> asio::awaitable<void> {
        asio::steady_timer t(ex, 20ms);
        co_await t.async_wait(asio::use_awaitable);
        log.push_back("stop slow");
      };
    });
    util::TaskHandle task;
    services.start_task([&] {
      log.push_back("start task");
      task = util::spawn_task(ex, wait_an_hour(ex));
      return task;
    });
    co_await services.stop_all();
    co_await task.join();
    EXPECT_TRUE(task.finished());
  }());
  EXPECT_EQ(log, (std::vector<std::string>{"start slow", "start task", "stop slow", "stop engine"}));
}

}  // namespace
}  // namespace vestrel
