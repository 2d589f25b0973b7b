// The HTTP frame served on loopback by its own threads, for the benchmarks that drive it.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "api/http/router.hpp"
#include "api/http/server.hpp"
#include "util/net.hpp"
#include "bench_stats.hpp"

namespace vestrel::bench {

// The router served on 127.0.0.1 at a port of the kernel's choosing, on `n` threads, until the
// object goes: then the server is asked to stop and given up to 10 s to finish.
struct RunningServer {
  boost::asio::io_context io;
  api::ShutdownSignal shutdown;
  std::vector<std::thread> threads;
  std::uint16_t port = 0;
  std::atomic<bool> done{false};

  RunningServer(api::Router router, int n) : io(n) {
    auto server = api::Server::listen(io.get_executor(), util::SocketAddr::loopback(0));
    if (!server) {
      std::fprintf(stderr, "listen: %s\n", server.error().c_str());
      std::exit(1);
    }
    port = server->local_port();
    auto held = std::make_shared<api::Server>(std::move(*server));
    boost::asio::co_spawn(
        io, [held, router, sd = shutdown]() -> boost::asio::awaitable<void> { (void)co_await held->serve(router, sd); },
        [this](std::exception_ptr) { done = true; });
    for (int i = 0; i < n; ++i)
      threads.emplace_back([this] {
        auto guard = boost::asio::make_work_guard(io);
        io.run();
      });
  }
  ~RunningServer() {
    shutdown.fire();
    for (int i = 0; i < 2000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    io.stop();
    for (auto& t : threads) t.join();
  }
};

}  // namespace vestrel::bench
