// The built server for end-to-end tests: started in token mode on a free loopback port with
// its store files in a given folder, the simulated cameras "CAM 1" (bars) and "CAM 2"
// (moving) and the destinations "Out 1" and "Out 2"; requests with the token, /ws events.
#pragma once
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "support/http_client.hpp"
#include "support/process.hpp"

namespace vestrel::test {

class VestrelServer {
 public:
  static constexpr std::string_view kToken = "e2e-token";

  // `extra` adds to or replaces the environment above.
  explicit VestrelServer(const TempDir& dir, const std::map<std::string, std::string>& extra = {})
      : port_(free_port()) {
    std::map<std::string, std::string> env = {{"AUTH_MODE", "token"},
                                              {"VESTREL_API_TOKEN", std::string(kToken)},
                                              {"BIND_ADDR", "127.0.0.1"},
                                              {"PORT", std::to_string(port_)},
                                              {"NDI_CONFIG_DIR", dir.path().string()},
                                              {"VESTREL_SIM_SOURCES", "CAM 1=bars,CAM 2=moving"},
                                              {"VESTREL_DESTINATIONS", "Out 1,Out 2"},
                                              {"NO_COLOR", "1"}};
    for (const auto& [k, v] : extra) env[k] = v;
    proc_ = std::make_unique<Process>(ProcessOptions{.env = env});
  }
  ~VestrelServer() {
    proc_->interrupt();
    proc_->wait_exit(20s);
  }

  // Listening, with both cameras discovered.
  ::testing::AssertionResult ready() {
    if (!proc_->wait_for_line("vestrel listening", 20s)) return ::testing::AssertionFailure() << proc_->text();
    client_ = std::make_unique<HttpClient>(port_);
    for (int i = 0; i < 1000; ++i) {
      Reply r = get("/sources");
      if (r.body.find("\"CAM 1\"") != std::string::npos && r.body.find("\"CAM 2\"") != std::string::npos)
        return ::testing::AssertionSuccess();
      std::this_thread::sleep_for(20ms);
    }
    return ::testing::AssertionFailure() << "the cameras were never listed";
  }

  Reply call(std::string_view method, std::string_view path, std::string_view body) {
    return client_->request(method, path, {bearer(), {"content-type", "application/json"}}, body);
  }
  Reply get(std::string_view path) { return client_->get(path, {bearer()}); }

  std::unique_ptr<WsClient> events() {
    Reply reply;
    auto ws = WsClient::connect(port_, "/ws", {bearer()}, &reply);
    EXPECT_TRUE(ws) << "no /ws: " << reply.status << " " << reply.body << " " << reply.error;
    return ws;
  }

  Process& process() { return *proc_; }
  std::uint16_t port() const { return port_; }

 private:
  static std::pair<std::string, std::string> bearer() { return {"authorization", "Bearer " + std::string(kToken)}; }

  std::uint16_t port_;
  std::unique_ptr<Process> proc_;
  std::unique_ptr<HttpClient> client_;
};

}  // namespace vestrel::test
