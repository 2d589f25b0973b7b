// The orchestrator: start-up, serving and shutdown of the router.
#pragma once
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace vestrel {

// Runs the router until the shutdown signal; returns only with an error (its message is what
// the process entry logs as "fatal"). After an orderly shutdown it ends the process itself.
boost::asio::awaitable<std::expected<void, std::string>> run();

}  // namespace vestrel
