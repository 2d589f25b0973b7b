// The one launcher of the built server for end-to-end tests. Each port it hands the server is
// reserved first (a socket bound with SO_REUSEADDR, which the kernel never hands out again for
// port 0 while it is held) and released only once the server reports it listening, so parallel
// test runs never race for a port. The port used is the one the "vestrel listening" line
// reports.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/http_client.hpp"
#include "support/process.hpp"

namespace vestrel::test {

// A loopback TCP port held for a server that is about to bind it.
class PortHold {
 public:
  // Any free port, or `port` itself (held only while nobody listens on it).
  explicit PortHold(std::uint16_t port = 0);
  ~PortHold() { release(); }
  PortHold(const PortHold&) = delete;
  PortHold& operator=(const PortHold&) = delete;
  std::uint16_t port() const { return port_; }
  void release();

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// The environment of one start: each entry adds to or replaces a default; nothing removes it.
using Env = std::map<std::string, std::optional<std::string>>;

struct Launch {
  // The HTTP port, the SW-P-08 and Videohub ports: 0 for a fresh one each. A control port is
  // only given to the server when asked for (`swp08`, `videohub`) or named here.
  std::uint16_t port = 0;
  bool swp08 = false;
  bool videohub = false;
  std::uint16_t swp08_port = 0;
  std::uint16_t videohub_port = 0;
  std::optional<unsigned long> max_open_files{};
  // The server to start; empty: this build's.
  std::filesystem::path program{};
};

class VestrelServer {
 public:
  static constexpr std::string_view kToken = "e2e-token";

  // By default: token mode on loopback with the store files in `dir`, the simulated network
  // (VESTREL_NDI_RUNTIME=sim) with the cameras "CAM 1" (bars) and "CAM 2" (moving), and the
  // destinations "Out 1" and "Out 2".
  explicit VestrelServer(const std::filesystem::path& dir, const Env& env = {}, Launch launch = {});
  explicit VestrelServer(const TempDir& dir, const Env& env = {}, Launch launch = {})
      : VestrelServer(dir.path(), env, launch) {}
  // Stops the server (SIGINT) unless it has ended already.
  ~VestrelServer();
  VestrelServer(const VestrelServer&) = delete;
  VestrelServer& operator=(const VestrelServer&) = delete;

  // The "vestrel listening" line came, reporting the HTTP port (and every control server
  // given a port reported listening): the ports are released to the server.
  ::testing::AssertionResult listening(std::chrono::milliseconds timeout = 20s);
  // Listening, and GET /sources (with the token) lists every simulated source of the start.
  ::testing::AssertionResult ready();

  // With the token and a JSON content type, or with exactly `headers`.
  Reply call(std::string_view method, std::string_view path, std::string_view body);
  Reply call(std::string_view method, std::string_view path, std::string_view body, const Fields& headers);
  Reply get(std::string_view path);
  std::unique_ptr<WsClient> events();
  HttpClient& client();

  Process& process() { return *proc_; }
  std::uint16_t port() const { return port_; }
  std::uint16_t swp08_port() const { return swp08_port_; }
  std::uint16_t videohub_port() const { return videohub_port_; }
  const std::filesystem::path& dir() const { return dir_; }
  std::string file(std::string_view name) const { return read_file(dir_ / name); }

  // Interrupts the server and waits for its exit.
  std::optional<ExitStatus> stop(std::chrono::milliseconds timeout = 20s);

 private:
  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  std::uint16_t swp08_port_ = 0;
  std::uint16_t videohub_port_ = 0;
  std::vector<std::unique_ptr<PortHold>> holds_;
  std::vector<std::string> sources_;
  std::unique_ptr<Process> proc_;
  std::unique_ptr<HttpClient> client_;
  bool ended_ = false;
};

}  // namespace vestrel::test
