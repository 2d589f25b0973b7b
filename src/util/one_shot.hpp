// A signal that fires once and that any number of coroutines, on any executors, can await;
// firing is safe from any thread. Copies share the same signal.
#pragma once
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace vestrel::util {

class OneShot {
 public:
  OneShot();
  // Fires the signal (again: nothing more happens).
  void fire() const;
  bool fired() const;
  // Completes once the signal has fired (at once when it already has).
  boost::asio::awaitable<void> wait() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vestrel::util
