// The fake TriCaster.
#include "fakes/tricaster.hpp"

#include "tally/tricaster.hpp"

namespace vestrel::test {

// Answers one request per connection: serve records it, copies the columns under the lock and
// replies as mode_ says. peer_ is the last member, so its threads start after the state they use
// exists and are joined before that state is destroyed.
FakeTricaster::FakeTricaster() : peer_([this](TcpConn& c) { serve(c); }) {}

void FakeTricaster::set_columns(std::string columns) {
  std::lock_guard lock(mutex_);
  columns_ = std::move(columns);
}

std::vector<std::string> FakeTricaster::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::string FakeTricaster::reply(std::string_view columns) {
  const std::string body = "<tally>" + std::string(columns) + "</tally>";
  return "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

void FakeTricaster::serve(TcpConn& conn) {
  std::string request = conn.read_until("\r\n\r\n", std::chrono::seconds(10));
  std::string columns;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    columns = columns_;
  }
  switch (mode_.load()) {
    case Mode::Tally: conn.send(reply(columns)); break;
    case Mode::NotFound: conn.send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"); break;
    case Mode::Oversized: {
      std::string big = reply(columns);
      // One byte over the limit; the padding lies beyond what Content-Length counts.
      big.resize(tricaster::kMaxReply + 1, ' ');
      conn.send(big);
      break;
    }
    case Mode::Hang:
      conn.send(reply(columns));
      // A quiet 50 ms gives nullopt, which differs from an empty string, so only a closed or
      // failed connection or the stop flag ends the wait.
      while (!conn.stopping() && conn.read_some(std::chrono::milliseconds(50)) != std::string()) {
      }
      break;
  }
}

}  // namespace vestrel::test
