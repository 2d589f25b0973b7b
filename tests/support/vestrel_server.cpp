// The end-to-end launcher: ports held until the server reports them, the environment of a
// start, and the readiness waits.
#include "support/vestrel_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace vestrel::test {

// Reserves loopback ports, starts the server with an environment made of defaults and the test's
// overrides, and gives the test HTTP and WebSocket access to it. The constructor takes the holds
// and starts the process without waiting for it. listening() waits for the log lines, then drops
// the holds and makes the HTTP client; ready() goes on to poll /sources until the expected names
// show. stop() notes whether the process ended, which tells the destructor if it still has to stop
// it.
PortHold::PortHold(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    ADD_FAILURE() << "socket: " << std::strerror(errno);
    return;
  }
  // The server binds with SO_REUSEADDR too: that is what lets it bind the held port while no
  // other socket can get it, as the held socket never listens.
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  socklen_t len = sizeof addr;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // A port asked for by number may be in use by a listener: it is then only named.
    if (port == 0) ADD_FAILURE() << "bind: " << std::strerror(errno);
    ::close(fd_);
    fd_ = -1;
    // With fd_ at -1 there is nothing to release, but port() still gives the number asked for.
    port_ = port;
    return;
  }
  port_ = ntohs(addr.sin_port);
}

void PortHold::release() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second call do nothing, such as the destructor's after listening() has released the
  // hold.
  fd_ = -1;
}

namespace {

// The port at the end of the `addr` field of a log line ("addr=127.0.0.1:8088").
std::optional<std::uint16_t> reported_port(std::string_view line) {
  auto at = line.find("addr=");
  if (at == std::string_view::npos) return std::nullopt;
  auto end = line.find_first_of(" \t", at);
  std::string_view addr = line.substr(at + 5, end == std::string_view::npos ? end : end - at - 5);
  // The last colon, so that colons inside an address such as [::1]:8088 do not matter.
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  try {
    // stoul throws when no digits follow the colon; the nullopt returned for it compares unequal
    // to the held port in listening().
    return static_cast<std::uint16_t>(std::stoul(std::string(addr.substr(colon + 1))));
  } catch (...) {
    return std::nullopt;
  }
}

// "CAM 1=bars,CAM 2=moving" gives "CAM 1" and "CAM 2". An item without "=" or with nothing before
// it is left out.
std::vector<std::string> source_names(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    auto eq = item.find('=');
    if (eq != std::string_view::npos && eq > 0) out.emplace_back(item.substr(0, eq));
  }
  return out;
}

// Built once on first use and shared by reference, so a caller that needs more headers has to copy
// it.
const Fields& bearer() {
  static const Fields f = {{"authorization", "Bearer " + std::string(VestrelServer::kToken)}};
  return f;
}

}  // namespace

VestrelServer::VestrelServer(const std::filesystem::path& dir, const Env& env, Launch launch) : dir_(dir) {
  // Keeps the hold in holds_, so the port stays reserved after the constructor returns and until
  // listening() releases it.
  auto hold = [&](std::uint16_t port) {
    holds_.push_back(std::make_unique<PortHold>(port));
    return holds_.back()->port();
  };
  port_ = hold(launch.port);
  std::map<std::string, std::string> vars = {{"AUTH_MODE", "token"},
                                             {"VESTREL_API_TOKEN", std::string(kToken)},
                                             {"BIND_ADDR", "127.0.0.1"},
                                             {"PORT", std::to_string(port_)},
                                             {"NDI_CONFIG_DIR", dir.string()},
                                             {"VESTREL_NDI_RUNTIME", "sim"},
                                             {"VESTREL_SIM_SOURCES", "CAM 1=bars,CAM 2=moving"},
                                             {"VESTREL_DESTINATIONS", "Out 1,Out 2"},
                                             {"NO_COLOR", "1"}};
  if (launch.swp08 || launch.swp08_port) {
    swp08_port_ = hold(launch.swp08_port);
    vars["VESTREL_SWP08"] = std::to_string(swp08_port_);
  }
  if (launch.videohub || launch.videohub_port) {
    videohub_port_ = hold(launch.videohub_port);
    vars["VESTREL_VIDEOHUB"] = std::to_string(videohub_port_);
  }
  // Applied after the defaults so that the test's entries win; an entry without a value drops the
  // variable. port_ is not read again from here: listening() goes on expecting the held port.
  for (const auto& [k, v] : env) {
    if (v) {
      vars[k] = *v;
    } else {
      vars.erase(k);
    }
  }
  // Taken from the merged variables, so ready() waits for the names of this start. Without the
  // variable the list stays empty and ready() accepts the first reply.
  if (auto it = vars.find("VESTREL_SIM_SOURCES"); it != vars.end()) sources_ = source_names(it->second);
  // A test that takes the runtime variable away starts the server without one.
  proc_ = std::make_unique<Process>(ProcessOptions{.program = launch.program.empty() ? VESTREL_BINARY : launch.program,
                                                   .env = vars,
                                                   .simulated_ndi = vars.contains("VESTREL_NDI_RUNTIME"),
                                                   .max_open_files = launch.max_open_files});
}

VestrelServer::~VestrelServer() {
  if (!ended_) stop();
}

std::optional<ExitStatus> VestrelServer::stop(std::chrono::milliseconds timeout) {
  proc_->interrupt();
  auto status = proc_->wait_exit(timeout);
  // After a timeout this stays false, so the destructor tries to stop the process once more.
  ended_ = status.has_value();
  return status;
}

::testing::AssertionResult VestrelServer::listening(std::chrono::milliseconds timeout) {
  auto line = proc_->wait_for_line("vestrel listening", timeout);
  if (!line) return ::testing::AssertionFailure() << "never listening:\n" << proc_->text();
  if (reported_port(*line) != port_) return ::testing::AssertionFailure() << "not on port " << port_ << ": " << *line;
  // The control servers bind on their own tasks: each reports listening or its failure.
  const std::pair<std::uint16_t, std::string_view> controls[] = {
      {swp08_port_, "SW-P-08 control server"}, {videohub_port_, "Videohub control server"}};
  for (const auto& [port, name] : controls) {
    // 0 means the constructor gave this control server no port, so there is no line to wait for.
    if (port == 0) continue;
    auto reported = proc_->wait_for_line(name, 5s);
    if (!reported) return ::testing::AssertionFailure() << name << " never started:\n" << proc_->text();
  }
  // Not before every awaited line has come: closing a hold sooner would let another socket take a
  // port the server has yet to bind.
  for (auto& h : holds_) h->release();
  if (!client_) client_ = std::make_unique<HttpClient>(port_, 15s);
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult VestrelServer::ready() {
  if (auto up = listening(); !up) return up;
  // 1000 tries with 20 ms after each: at least 20 s before giving up, plus the time of the
  // requests.
  for (int i = 0; i < 1000; ++i) {
    Reply r = get("/sources");
    bool all = true;
    // The name is sought with its quotes, so "CAM 1" is not found inside "CAM 10".
    for (const auto& s : sources_) all = all && r.body.find("\"" + s + "\"") != std::string::npos;
    if (all) return ::testing::AssertionSuccess();
    std::this_thread::sleep_for(20ms);
  }
  return ::testing::AssertionFailure() << "the simulated sources were never all listed";
}

HttpClient& VestrelServer::client() {
  if (!client_) client_ = std::make_unique<HttpClient>(port_, 15s);
  return *client_;
}

Reply VestrelServer::call(std::string_view method, std::string_view path, std::string_view body) {
  Fields headers = bearer();
  headers.emplace_back("content-type", "application/json");
  return client().request(method, path, headers, body);
}

Reply VestrelServer::call(std::string_view method, std::string_view path, std::string_view body,
                          const Fields& headers) {
  return client().request(method, path, headers, body);
}

Reply VestrelServer::get(std::string_view path) { return client().get(path, bearer()); }

std::unique_ptr<WsClient> VestrelServer::events() {
  Reply reply;
  auto ws = WsClient::connect(port_, "/ws", bearer(), &reply);
  // A failed connect marks the test as failed but does not stop it, so the caller still has to
  // check the pointer before using it.
  EXPECT_TRUE(ws) << "no /ws: " << reply.status << " " << reply.body << " " << reply.error;
  return ws;
}

}  // namespace vestrel::test
