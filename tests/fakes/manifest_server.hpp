// A fake update-manifest server on 127.0.0.1 (plain HTTP or HTTPS with a given certificate):
// each path answers with a canned reply, possibly late, without a length, or as a redirect.
#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/certs.hpp"

namespace vestrel::test {

struct FakeReply {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Wait this long before answering.
  std::chrono::milliseconds delay{0};
  // No content-length: the body ends with the connection.
  bool close_delimited = false;
};

struct SeenRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
};

class ManifestServer {
 public:
  // Plain HTTP without `tls`.
  explicit ManifestServer(std::optional<Pem> tls = std::nullopt);
  ~ManifestServer();
  ManifestServer(const ManifestServer&) = delete;
  ManifestServer& operator=(const ManifestServer&) = delete;

  void on(const std::string& path, FakeReply reply);
  std::uint16_t port() const;
  // scheme://host:port + path
  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const;
  std::vector<SeenRequest> seen() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vestrel::test
