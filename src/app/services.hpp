// The orchestrator: start-up, serving and shutdown of the router.
#pragma once
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace vestrel {

// Runs the router until the shutdown signal; returns only with an error (its message is what
// the process entry logs as "fatal"). After an orderly shutdown it ends the process itself.
boost::asio::awaitable<std::expected<void, std::string>> run();

// Logs ERROR "fatal" with the error and ends the process with status 1 at once: no shutdown
// work, no destructors (the engine's threads would be joined first) racing the runtime's threads.
[[noreturn]] void fatal(std::string_view error);

}  // namespace vestrel
