// The OBS collector: a websocket session with OBS (obs-websocket 5), a poll of its program and
// preview scenes once a second, their NDI inputs turned into tally; reconnects with a back-off.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "tally/collector.hpp"
#include "tally/obs/codec.hpp"

namespace vestrel::obs {

// Never returns by itself; ends when its task is aborted.
boost::asio::awaitable<void> run_obs_collector(std::string addr, std::string password, tally::CollectorHandles handles);

// How a session ended.
struct SessionEnd {
  bool identified = false;  // it reached Identified
  bool polled = false;      // a poll of it gave a state
  bool faulted = false;     // OBS sent a message past a limit (size, nesting)
};

// One connection from connecting to its end.
boost::asio::awaitable<SessionEnd> session(const std::string& addr, const std::string& password,
                                           const tally::CollectorHandles& handles);

// An identified connection to OBS; its requests go one at a time.
class Connection {
 public:
  struct Impl;
  explicit Connection(std::unique_ptr<Impl> impl);
  ~Connection();
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// One request and its response data (null when OBS sent none); nothing when the exchange failed.
boost::asio::awaitable<std::optional<nlohmann::json>> request(Connection& c, std::string_view type,
                                                              std::optional<nlohmann::json> data = std::nullopt);
// The NDI source names of a scene's NDI inputs; nothing when reading the scene failed.
boost::asio::awaitable<std::optional<std::vector<std::string>>> scene_ndi_sources(Connection& c, std::string scene);
// One poll: program scene, studio mode, preview scene, matched against the engine's lists.
boost::asio::awaitable<std::optional<TallyState>> poll_once(Connection& c, ndi::NdiBackend& engine);

}  // namespace vestrel::obs
