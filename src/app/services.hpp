// The orchestrator: start-up, serving and shutdown of the router, and the list of the
// background services it starts in order and stops the other way round.
#pragma once
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "util/log.hpp"
#include "util/task.hpp"

namespace vestrel {

// The services of the process in the order they were started. Each one's stop is kept with
// it; stopping the list runs them the other way round, each awaited before the next.
class Services {
 public:
  using Stop = std::function<boost::asio::awaitable<void>()>;

  // Starts one service: `start` runs now and returns the service's stop.
  template <class Start>
  void start(Start&& start) {
    stops_.push_back(std::forward<Start>(start)());
  }
  // A service that is already running (built with the stores), with its stop.
  void started(Stop stop) { stops_.push_back(std::move(stop)); }
  // A background task: its stop aborts it without waiting for its end.
  void start_task(const std::function<util::TaskHandle()>& start);

  boost::asio::awaitable<void> stop_all();

 private:
  std::vector<Stop> stops_;
};

// The stop of a service that stops at once, without waiting for anything.
Services::Stop stop_now(std::function<void()> stop);

// Runs the router until the shutdown signal; returns only with an error (its message is what
// the process entry logs as "fatal"). After an orderly shutdown it ends the process itself.
boost::asio::awaitable<std::expected<void, std::string>> run();

// Logs ERROR "fatal" with the error and ends the process with status 1 at once: no shutdown
// work, no destructors (the engine's threads would be joined first) racing the runtime's threads.
[[noreturn]] void fatal(std::string_view error);
// The same with the fields given, "error" first among them.
[[noreturn]] void fatal(std::initializer_list<log::Field> fields);

}  // namespace vestrel
