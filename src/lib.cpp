// The orchestrator.
#include "lib.hpp"

#include "config.hpp"

namespace vestrel {

// Reads the configuration from the environment first and hands a failure back as text prefixed
// "config: ".
boost::asio::awaitable<std::expected<void, std::string>> run() {
  auto config = Config::from_env();
  if (!config) co_return std::unexpected("config: " + config.error().message());
  co_return std::unexpected("start-up beyond the configuration is not built yet");
}

}  // namespace vestrel
