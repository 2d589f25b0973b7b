// The broadcast channel (lag, late subscribers, closing), task handles, the coroutine mutex,
// work offloaded to a pool, and the JSON form of the change events that travel on the channel.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/state.hpp"
#include "support/await.hpp"
#include "util/async_mutex.hpp"
#include "util/broadcast.hpp"
#include "util/offload.hpp"
#include "util/serial.hpp"
#include "util/task.hpp"
#include "util/turn_pool.hpp"

namespace vestrel::util {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

template <class T>
std::string describe(const std::optional<RecvResult<T>>& r) {
  if (!r) return "empty";
  if (auto* v = std::get_if<T>(&*r)) return "value " + std::to_string(*v);
  if (auto* l = std::get_if<Lagged>(&*r)) return "lagged " + std::to_string(l->missed);
  return "closed";
}

TEST(Broadcast, SlowSubscriberLagsThenGoesOnWithTheOldestHeld) {
  Sender<int> tx(256);
  auto rx = tx.subscribe();
  for (int i = 1; i <= 300; ++i) tx.send(i);
  EXPECT_EQ(describe(rx.try_recv()), "lagged 44");
  EXPECT_EQ(describe(rx.try_recv()), "value 45");
  for (int i = 46; i <= 300; ++i) ASSERT_EQ(describe(rx.try_recv()), "value " + std::to_string(i));
  EXPECT_EQ(describe(rx.try_recv()), "empty");
  tx.send(301);
  EXPECT_EQ(describe(rx.try_recv()), "value 301");
}

TEST(Broadcast, SubscribersSeeOnlyLaterValuesEachInOrder) {
  Sender<int> tx(4);
  EXPECT_EQ(tx.send(0), 0u);  // nobody listens: dropped
  auto early = tx.subscribe();
  tx.send(1);
  auto late = tx.subscribe();
  EXPECT_EQ(tx.send(2), 2u);
  EXPECT_EQ(describe(early.try_recv()), "value 1");
  EXPECT_EQ(describe(early.try_recv()), "value 2");
  EXPECT_EQ(describe(late.try_recv()), "value 2");
  EXPECT_EQ(describe(late.try_recv()), "empty");
  {
    auto gone = tx.subscribe();
    EXPECT_EQ(tx.receiver_count(), 3u);
  }
  EXPECT_EQ(tx.receiver_count(), 2u);
}

TEST(Broadcast, ClosedOnlyAfterTheLastSenderAndTheHeldValues) {
  std::optional<Sender<int>> tx(std::in_place, 8);
  auto rx = tx->subscribe();
  std::optional<Sender<int>> copy = *tx;
  tx->send(7);
  tx.reset();
  EXPECT_EQ(describe(rx.try_recv()), "value 7");
  EXPECT_EQ(describe(rx.try_recv()), "empty");  // a copy still sends
  copy->send(8);
  copy.reset();
  EXPECT_EQ(describe(rx.try_recv()), "value 8");
  EXPECT_EQ(describe(rx.try_recv()), "closed");
}

TEST(Broadcast, WaitingReceiverWakesForValuesFromOtherThreads) {
  asio::io_context io;
  Sender<int> tx(256);
  auto rx = tx.subscribe();
  std::vector<std::string> got;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto r = co_await rx.recv();
          got.push_back(describe(std::optional(r)));
          if (std::holds_alternative<Closed>(r)) co_return;
        }
      },
      asio::detached);
  std::thread sender([tx = std::move(tx)]() mutable {
    for (int i = 0; i < 3; ++i) tx.send(i);
    // tx ends here: the receiver is told the channel closed
  });
  io.run();
  sender.join();
  EXPECT_EQ(got, (std::vector<std::string>{"value 0", "value 1", "value 2", "closed"}));
}

TEST(Broadcast, ABatchBringsItsLossAndValuesSharedWithTheOtherReceivers) {
  Sender<int> tx(4);
  auto a = tx.subscribe();
  auto b = tx.subscribe();
  for (int i = 1; i <= 6; ++i) tx.send(i);
  auto got_a = a.try_recv_all(100);
  auto got_b = b.try_recv_all(2);
  EXPECT_EQ(got_a.missed, 2u);
  EXPECT_EQ(got_a.first, 2u);
  ASSERT_EQ(got_a.values.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(*got_a.values[static_cast<std::size_t>(i)], i + 3);
  // The same stored values, not copies; a batch stops at its limit and the next goes on.
  ASSERT_EQ(got_b.values.size(), 2u);
  EXPECT_EQ(got_b.values[0].get(), got_a.values[0].get());
  auto rest_b = b.try_recv_all(100);
  EXPECT_EQ(rest_b.missed, 0u);
  EXPECT_EQ(rest_b.first, 4u);
  EXPECT_EQ(rest_b.values.size(), 2u);
  auto none = a.try_recv_all(100);
  EXPECT_TRUE(none.values.empty());
  EXPECT_FALSE(none.closed);
}

// Many receivers wait at once (more than the sender wakes itself); one that never reads is
// simply left behind, and lags alone.
TEST(Broadcast, OneSendWakesEveryWaitingReceiverAndANonReaderLagsAlone) {
  asio::io_context io;
  Sender<int> tx(256);
  auto idle = tx.subscribe();
  constexpr int kReaders = 50;
  constexpr int kValues = 400;
  std::atomic<int> received{0};
  std::vector<Receiver<int>> readers;
  for (int i = 0; i < kReaders; ++i) readers.push_back(tx.subscribe());
  std::atomic<int> in_order{0};
  for (auto& rx : readers) {
    asio::co_spawn(
        asio::make_strand(io),
        [&]() -> asio::awaitable<void> {
          int expect = 0;
          bool ok = true;
          while (expect < kValues) {
            auto batch = co_await rx.recv_all(1000);
            if (batch.missed > 0 || batch.closed) ok = false;
            for (auto& v : batch.values) ok = ok && *v == expect++;
            received.fetch_add(static_cast<int>(batch.values.size()));
          }
          if (ok) in_order.fetch_add(1);
        },
        asio::detached);
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
  // Paced, so that every reader keeps up: each value goes out once all have the one before.
  for (int i = 0; i < kValues; ++i) {
    EXPECT_EQ(tx.send(i), static_cast<std::size_t>(kReaders + 1));
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (received.load() < (i + 1) * kReaders && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(in_order.load(), kReaders);
  auto late = idle.try_recv_all(1000);
  EXPECT_EQ(late.missed, static_cast<std::uint64_t>(kValues - 256));
  ASSERT_EQ(late.values.size(), 256u);
  EXPECT_EQ(*late.values.front(), kValues - 256);
}

TEST(Task, AbortEndsTheTaskAtItsNextSuspensionAndJoinCompletes) {
  asio::io_context io;
  bool after_wait = false;
  bool joined = false;
  // The closures outlive their coroutines: these read the captures through them.
  auto body = [&]() -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, 24h);
    co_await t.async_wait(asio::use_awaitable);
    after_wait = true;
  };
  auto task = spawn_task(io.get_executor(), body());
  EXPECT_TRUE(task.valid());
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        EXPECT_FALSE(task.finished());
        task.abort();
        co_await task.join();
        joined = true;
        co_await task.join();  // a finished task joins at once
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(joined);
  EXPECT_TRUE(task.finished());
  EXPECT_FALSE(after_wait);
  task.abort();  // harmless after the end

  TaskHandle empty;
  EXPECT_TRUE(empty.finished());
}

TEST(Task, FinishedAfterANormalEnd) {
  asio::io_context io;
  int runs = 0;
  auto body = [&]() -> asio::awaitable<void> {
    ++runs;
    co_return;
  };
  auto task = spawn_task(io.get_executor(), body());
  io.run();
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(task.finished());
}

// Waiters suspend instead of blocking their thread, get the lock in arrival order, and a waiter
// cancelled in the queue neither takes the lock nor loses it for the others.
TEST(AsyncMutex, FifoWithoutBlockingAndCancellableWaiters) {
  asio::io_context io;  // one thread: a blocking lock would deadlock here
  AsyncMutex m;
  std::vector<int> order;
  auto holder = [&]() -> asio::awaitable<void> {
    auto g = co_await m.lock();
    asio::steady_timer t(io, 50ms);
    co_await t.async_wait(asio::use_awaitable);
    order.push_back(0);
  };
  auto waiter = [&](int n) -> asio::awaitable<void> {
    auto g = co_await m.lock();
    order.push_back(n);
  };
  asio::co_spawn(io, holder(), asio::detached);
  for (int n = 1; n <= 3; ++n) asio::co_spawn(io, waiter(n), asio::detached);
  asio::cancellation_signal cancel;
  bool cancelled_got_lock = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto g = co_await m.lock();
    cancelled_got_lock = true;
  }, asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  for (int n = 4; n <= 5; ++n) asio::co_spawn(io, waiter(n), asio::detached);
  asio::steady_timer t(io, 10ms);
  t.async_wait([&](auto) { cancel.emit(asio::cancellation_type::all); });
  io.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_FALSE(cancelled_got_lock);
}

// The work runs on the pool while the I/O thread goes on serving; the caller resumes on its
// own thread with the result, and an exception of the work reaches the caller.
TEST(Offload, RunsOnThePoolAndResumesOnTheCallersThread) {
  asio::io_context io;  // one thread: work run on it would hold the timer back
  asio::thread_pool pool(1);
  const auto io_thread = std::this_thread::get_id();
  std::thread::id ran_on, resumed_on;
  bool timer_fired_meanwhile = false;
  std::string caught;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    std::atomic<bool> timer_done{false};
    asio::steady_timer t(io, 5ms);
    t.async_wait([&](auto) { timer_done = true; });
    int v = co_await offload(pool, [&] {
      ran_on = std::this_thread::get_id();
      for (auto end = std::chrono::steady_clock::now() + 2s; !timer_done && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(1ms);
      timer_fired_meanwhile = timer_done;
      return 42;
    });
    resumed_on = std::this_thread::get_id();
    EXPECT_EQ(v, 42);
    try {
      co_await offload(pool, []() -> void { throw std::runtime_error("disk full"); });
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
  }, asio::detached);
  io.run();
  EXPECT_NE(ran_on, io_thread);
  EXPECT_EQ(resumed_on, io_thread);
  EXPECT_TRUE(timer_fired_meanwhile);
  EXPECT_EQ(caught, "disk full");
}

// A job finds a thread or waits its turn; one that finds the queue full, or whose wait runs
// past the pool's patience, is answered at once without running.
TEST(TurnPool, JobsBeyondTheQueueOrThePatienceGetNoTurn) {
  asio::io_context io;
  TurnPool pool("turn-test", 1, 1, 50ms);
  std::atomic<bool> release{false};
  std::vector<std::string> got(4);
  std::atomic<int> ran{0};
  auto job = [&](int i, bool hold) -> asio::awaitable<void> {
    auto r = co_await pool.run([&, hold] {
      ++ran;
      while (hold && !release) std::this_thread::sleep_for(1ms);
      return i;
    });
    got[i] = r ? "ran " + std::to_string(*r) : "no turn";
  };
  asio::co_spawn(io, job(0, true), asio::detached);  // holds the one thread
  asio::steady_timer t(io, 20ms);
  t.async_wait([&](auto) {
    asio::co_spawn(io, job(1, false), asio::detached);  // waits, past the patience
    asio::co_spawn(io, job(2, false), asio::detached);  // the queue is full
  });
  asio::steady_timer later(io, 200ms);
  later.async_wait([&](auto) { release = true; });
  io.run();
  io.restart();
  asio::co_spawn(io, job(3, false), asio::detached);  // an idle pool runs it
  io.run();
  EXPECT_EQ(got, (std::vector<std::string>{"ran 0", "no turn", "no turn", "ran 3"}));
  EXPECT_EQ(ran, 2);
}

// A watcher reads for others: it is not counted as a subscriber, so a channel with watchers
// only drops what is sent; beside a subscriber it sees every value, and a subscriber it read
// for can be moved past what it had.
TEST(Broadcast, AWatcherIsNotASubscriberAndSkipsTheOnesItReadFor) {
  Sender<int> tx(8);
  auto watcher = tx.watch();
  EXPECT_EQ(tx.receiver_count(), 0u);
  EXPECT_EQ(tx.send(1), 0u);
  EXPECT_FALSE(watcher.ready());
  auto rx = tx.subscribe();
  EXPECT_EQ(tx.send(2), 1u);
  EXPECT_TRUE(watcher.ready());
  auto got = watcher.try_recv_all(8);
  ASSERT_EQ(got.values.size(), 1u);
  EXPECT_EQ(*got.values[0], 2);
  EXPECT_EQ(rx.position(), got.first);
  rx.skip_to(got.first + got.values.size());
  EXPECT_FALSE(rx.try_recv().has_value());
  (void)tx.send(3);
  EXPECT_EQ(describe(rx.try_recv()), "value 3");
}

// A run in order takes each key's turn one after the other: it waits behind a call that holds

// A watcher's window may be wider than a subscriber's: the channel then holds that many, the
// watcher loses nothing within it, and a subscriber still lags past its own capacity.
TEST(Broadcast, AWatchersWiderWindowLeavesTheSubscribersCapacityAsItIs) {
  Sender<int> tx(4, 16);
  auto watcher = tx.watch();
  auto rx = tx.subscribe();
  for (int i = 1; i <= 20; ++i) tx.send(i);
  auto got = watcher.try_recv_all(64);
  EXPECT_EQ(got.missed, 4u);
  ASSERT_EQ(got.values.size(), 16u);
  EXPECT_EQ(*got.values.front(), 5);
  EXPECT_EQ(*got.values.back(), 20);
  EXPECT_EQ(describe(rx.try_recv()), "lagged 16");
  EXPECT_EQ(describe(rx.try_recv()), "value 17");
  // More than a subscriber may fall behind, but within the window: the watcher has them all.
  for (int i = 21; i <= 30; ++i) tx.send(i);
  auto more = watcher.try_recv_all(64);
  EXPECT_EQ(more.missed, 0u);
  EXPECT_EQ(more.values.size(), 10u);
}
// a key's turn, keeps the order of its own calls, and an exception ends it there.
TEST(SerialPool, RunInOrderTakesEachTurnInSequence) {
  SerialPool pool(2);
  std::mutex mutex;
  std::vector<std::string> calls;
  auto note = [&](std::string c) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(c));
  };
  std::atomic<bool> release{false};
  std::thread holder([&] {
    test::await(pool.run("B", [&] {
      note("held B");
      while (!release) std::this_thread::sleep_for(1ms);
      note("released B");
    }));
  });
  while (!pool.in_flight("B")) std::this_thread::sleep_for(1ms);
  auto run = std::async(std::launch::async, [&] {
    return test::await(pool.run_in_order({"A", "B", "A"}, [&](std::size_t i) {
      note("run " + std::to_string(i));
      return static_cast<int>(i) * 10;
    }));
  });
  EXPECT_EQ(run.wait_for(100ms), std::future_status::timeout);
  release = true;
  EXPECT_EQ(run.get(), (std::vector<int>{0, 10, 20}));
  holder.join();
  EXPECT_EQ(calls, (std::vector<std::string>{"held B", "run 0", "released B", "run 1", "run 2"}));

  EXPECT_THROW(test::await(pool.run_in_order({"A", "C", "D"}, [&](std::size_t i) {
                 if (i == 1) throw std::runtime_error("refused");
                 note("after " + std::to_string(i));
                 return 0;
               })),
               std::runtime_error);
  EXPECT_EQ(calls.back(), "after 0");
  EXPECT_FALSE(pool.in_flight("C"));
  EXPECT_TRUE(test::await(pool.run_in_order({}, [](std::size_t) { return 0; })).empty());
}

// A turn ends when its call has returned, not when its caller resumes: the next call of the key
// runs while the first caller's thread is still busy elsewhere.
TEST(SerialPool, ATurnEndsWithItsCallNotWithItsCallersResumption) {
  SerialPool pool(2);
  asio::io_context stalled;  // the first caller's executor, not run until the end
  std::atomic<bool> first_resumed{false};
  // The first call is held until the poll below has returned: a call done before then would
  // have its caller resumed by that same poll.
  // (Held by reference: a call whose captures have destructors, made in a co_await, is one
  // that g++ 12 may destroy twice.)
  std::latch held(1);
  asio::co_spawn(stalled, [&]() -> asio::awaitable<void> {
    co_await pool.run("K", [&held] { held.wait(); return 1; });
    first_resumed = true;
  }, asio::detached);
  stalled.poll();  // the first call is queued and runs on the pool
  held.count_down();
  auto second = std::async(std::launch::async, [&] { return test::await(pool.run("K", [] { return 2; })); });
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready) << "the second call waited for the first caller";
  EXPECT_EQ(second.get(), 2);
  EXPECT_FALSE(first_resumed);
  stalled.run();
  EXPECT_TRUE(first_resumed);
}

// A quick call runs at once on the caller's thread unless its key has a turn in flight; one
// that says it would block after all takes the key's turn; a turn asked for while a call is made
// at once starts after it; other keys never wait.
TEST(SerialPool, AQuickCallRunsAtOnceUnlessItsKeyHasATurnInFlight) {
  SerialPool pool(2);
  const auto here = std::this_thread::get_id();
  auto where = [&](std::string_view key, bool quick) {
    return test::await(pool.run_now_or_in_turn(
        key,
        [&]() -> std::optional<std::string> {
          if (!quick) return std::nullopt;
          return std::this_thread::get_id() == here ? "at once here" : "at once elsewhere";
        },
        [&] { return std::string(std::this_thread::get_id() == here ? "turn here" : "turn on the pool"); }));
  };
  EXPECT_EQ(where("K", true), "at once here");
  EXPECT_EQ(where("K", false), "turn on the pool");

  // A turn in flight: the quick call waits behind it, in order; another key goes at once.
  std::atomic<bool> release{false};
  std::mutex mutex;
  std::vector<std::string> order;
  auto note = [&](std::string c) {
    std::lock_guard lock(mutex);
    order.push_back(std::move(c));
  };
  auto held = std::async(std::launch::async, [&] {
    test::await(pool.run("K", [&] {
      while (!release) std::this_thread::sleep_for(1ms);
      note("held");
    }));
  });
  while (!pool.in_flight("K")) std::this_thread::sleep_for(1ms);
  auto behind = std::async(std::launch::async, [&] {
    return test::await(pool.run_now_or_in_turn(
        "K", [&]() -> std::optional<int> { note("at once"); return 1; },
        [&] { note("in turn"); return 2; }));
  });
  EXPECT_EQ(where("L", true), "at once here");
  EXPECT_EQ(behind.wait_for(50ms), std::future_status::timeout);
  release = true;
  held.get();
  EXPECT_EQ(behind.get(), 2);
  EXPECT_EQ(order, (std::vector<std::string>{"held", "in turn"}));

  // A call made at once holds off a turn asked for meanwhile until it is done.
  std::atomic<bool> inside{false}, done{false}, let_go{false};
  auto quick = std::async(std::launch::async, [&] {
    return test::await(pool.run_now_or_in_turn(
        "K",
        [&]() -> std::optional<int> {
          inside = true;
          while (!let_go) std::this_thread::sleep_for(1ms);
          done = true;
          return 1;
        },
        [] { return 2; }));
  });
  while (!inside) std::this_thread::sleep_for(1ms);
  auto turn = std::async(std::launch::async, [&] { return test::await(pool.run("K", [&] { return done.load(); })); });
  EXPECT_EQ(turn.wait_for(50ms), std::future_status::timeout);
  let_go = true;
  EXPECT_EQ(quick.get(), 1);
  EXPECT_TRUE(turn.get());

  // Turns of several keys at once, asked for in either order, never wait for each other in a ring.
  std::vector<std::future<int>> both;
  for (int i = 0; i < 50; ++i)
    both.push_back(std::async(std::launch::async, [&, i] {
      return test::await(pool.run_holding(i % 2 ? std::vector<std::string>{"A", "B"} : std::vector<std::string>{"B", "A"},
                                          [i] { return i; }));
    }));
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(both[i].wait_for(10s), std::future_status::ready);
    EXPECT_EQ(both[i].get(), i);
  }
}

}  // namespace
}  // namespace vestrel::util

namespace vestrel {
namespace {

TEST(EventJson, Forms) {
  struct Case {
    Event event;
    std::string_view json;
  };
  const Case cases[] = {
      {Event::routed("Out 1", std::nullopt), R"({"event":"routed","dest":"Out 1","source":null})"},
      {Event::routed("Out \"1\"", "CAM (A)"), R"j({"event":"routed","dest":"Out \"1\"","source":"CAM (A)"})j"},
      {Event::preview_changed(std::nullopt), R"({"event":"preview_changed","source":null})"},
      {Event::preview_changed("é\n"), "{\"event\":\"preview_changed\",\"source\":\"é\\n\"}"},
      {Event::of(Event::Kind::AccessChanged), R"({"event":"access_changed"})"},
      {Event::of(Event::Kind::NicknamesChanged), R"({"event":"nicknames_changed"})"},
      {Event::of(Event::Kind::DestinationsChanged), R"({"event":"destinations_changed"})"},
      {Event::of(Event::Kind::AmplifiersChanged), R"({"event":"amplifiers_changed"})"},
      {Event::of(Event::Kind::FailoversChanged), R"({"event":"failovers_changed"})"},
      {Event::of(Event::Kind::TallyChanged), R"({"event":"tally_changed"})"},
      {Event::of(Event::Kind::SettingsChanged), R"({"event":"settings_changed"})"},
      {Event::of(Event::Kind::FailoverChanged), R"({"event":"failover_changed"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.event.to_json(), c.json);
}

}  // namespace
}  // namespace vestrel
