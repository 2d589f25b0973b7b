// A fake OBS (obs-websocket 5) over a Beast websocket server: Hello with or without an
// authentication challenge, then Identified, a close code, silence or a look-alike of
// Identified, then answers to the collector's requests from a small scene model.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace vestrel::test {

class FakeObs {
 public:
  enum class OnIdentify { Identified, Close, Silent, FloatOp };
  struct Model {
    std::optional<nlohmann::json> authentication;  // the Hello's "authentication", absent when none
    OnIdentify on_identify = OnIdentify::Identified;
    std::uint16_t close_code = 0;  // 0: a close frame without a code
    std::string close_reason;
    bool silent_after_identified = false;
    bool wrong_id_first = false;  // answer each request once with another requestId first
    std::string program;
    std::optional<std::string> preview;
    bool studio_mode = false;
    std::map<std::string, nlohmann::json> scene_items;      // scene -> "sceneItems" array
    // scene -> "sceneItems" array as JSON text, sent as it is: a list of many thousand items
    // costs the fake nothing to send again.
    std::map<std::string, std::string> scene_items_text;
    std::map<std::string, nlohmann::json> input_settings;   // input -> "inputSettings" object
  };

  FakeObs();
  ~FakeObs();
  FakeObs(const FakeObs&) = delete;
  FakeObs& operator=(const FakeObs&) = delete;

  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  void set(Model m);
  int connections() const { return connections_; }
  // Every text frame the collector sent, in order, over all connections.
  std::vector<std::string> received() const;
  // The "requestType" of every request received.
  std::vector<std::string> request_types() const;
  // Ends the current connection without a close frame (OBS quitting).
  void drop();

  // An NDI input item of a scene.
  static nlohmann::json ndi_item(const std::string& input);

 private:
  void run();
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> native_ = -1;
  mutable std::mutex mutex_;
  std::shared_ptr<const Model> model_ = std::make_shared<const Model>();
  std::vector<std::string> received_;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::thread thread_;
};

}  // namespace vestrel::test
