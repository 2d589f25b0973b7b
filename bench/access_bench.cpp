// The NDI access configuration at a size far beyond any real one: PUT /access/groups with
// 150,000 send groups (about 1.3 MB of JSON, half of them repeats) through the HTTP frame
// served on one thread, the store files on /dev/shm; and on their own, the group
// de-duplication that the endpoint and the mirror share, and the store file's reading.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "../tests/support/stub_engine.hpp"
#include "api/http/router.hpp"
#include "auth/state.hpp"
#include "config/config.hpp"
#include "network/access.hpp"
#include "support/bench_server.hpp"
#include "util/json.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using namespace vestrel;

constexpr int kGroups = 150'000;
constexpr std::string_view kToken = "bench-token";

// kGroups names, the second half repeating the first in reverse order.
std::vector<std::string> groups() {
  std::vector<std::string> out;
  out.reserve(kGroups);
  for (int i = 0; i < kGroups / 2; ++i) out.push_back("G" + std::to_string(i));
  for (int i = kGroups / 2 - 1; i >= 0; --i) out.push_back(" G" + std::to_string(i));
  return out;
}

struct ShmFolder {
  fs::path path = fs::path("/dev/shm") / ("vestrel-access-bench-" + std::to_string(::getpid()));
  ShmFolder() { fs::create_directories(path); }
  ~ShmFolder() { fs::remove_all(path); }
};

void BM_NormaliseGroups(benchmark::State& state) {
  const auto list = groups();
  for (auto _ : state) benchmark::DoNotOptimize(access::normalise_groups(list));
}
BENCHMARK(BM_NormaliseGroups)->Unit(benchmark::kMillisecond);

void BM_LoadAccessFile(benchmark::State& state) {
  ShmFolder dir;
  AccessConfig a;
  a.send_groups = groups();
  a.recv_groups = a.send_groups;
  const fs::path file = dir.path / "vestrel-access.json";
  if (!a.save(file)) state.SkipWithError("cannot write the access file");
  for (auto _ : state) benchmark::DoNotOptimize(AccessConfig::load(file));
}
BENCHMARK(BM_LoadAccessFile)->Unit(benchmark::kMillisecond);

// One request at a time on a keep-alive connection; the server has one thread.
void BM_PutGroups(benchmark::State& state) {
  ShmFolder dir;
  auto cfg = std::make_shared<Config>();
  cfg->auth_mode = auth::AuthMode::Token;
  cfg->api_token = std::string(kToken);
  cfg->web_dir = "/nonexistent";
  cfg->config_dir = dir.path;
  cfg->access_state_path = dir.path / "vestrel-access.json";
  AppState app;
  app.auth = auth::AuthState::create(auth::AuthMode::Token, cfg->api_token, {}, "");
  app.config = std::move(cfg);
  app.backend = std::make_shared<test::StubEngine>();
  app.access = std::make_shared<util::RwLocked<AccessConfig>>();
  bench::RunningServer server(api::app(app), 1);

  const auto list = groups();
  const std::string body = json::compact(nlohmann::json{{"send", list}});
  state.counters["body_MB"] = static_cast<double>(body.size()) / 1e6;
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port));
  http::request<http::string_body> req{http::verb::put, "/access/groups", 11};
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::authorization, "Bearer " + std::string(kToken));
  req.set(http::field::content_type, "application/json");
  req.body() = body;
  req.prepare_payload();
  beast::flat_buffer buf;
  for (auto _ : state) {
    http::write(stream, req);
    http::response_parser<http::string_body> res;
    res.body_limit(64 * 1024 * 1024);
    beast::error_code ec;
    http::read(stream, buf, res, ec);
    if (ec || res.get().result_int() != 200) {
      state.SkipWithError("PUT /access/groups failed");
      break;
    }
  }
}
BENCHMARK(BM_PutGroups)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
