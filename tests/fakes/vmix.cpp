// The fake vMix TCP API.
#include "fakes/vmix.hpp"

namespace vestrel::test {

// Collects what the client writes on the latest connection and lets the test send on it from its
// own thread. serve publishes the connection in current_ and resets the state kept for it.
// send_mutex_ guards that pointer, mutex_ the received bytes and the end flag. peer_ is the last
// member, so its threads are joined before these go.
FakeVmix::FakeVmix() : peer_([this](TcpConn& c) { serve(c); }) {}

void FakeVmix::serve(TcpConn& conn) {
  if (close_at_once) return;
  {
    std::scoped_lock lock(send_mutex_, mutex_);
    current_ = &conn;
    received_.clear();
    ended_ = false;
    hang_up_ = false;
  }
  for (;;) {
    if (hang_up_ || conn.stopping()) break;
    auto got = conn.read_some(std::chrono::milliseconds(20));
    if (!got) continue;
    std::lock_guard lock(mutex_);
    if (got->empty()) {
      ended_ = true;
      break;
    }
    received_ += *got;
  }
  std::scoped_lock lock(send_mutex_, mutex_);
  // A newer connection may already have replaced this one. Clearing under send_mutex_ also waits
  // for a send in progress before conn is destroyed.
  if (current_ == &conn) current_ = nullptr;
}

std::string FakeVmix::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

bool FakeVmix::wait_received(std::string_view exactly, std::chrono::milliseconds timeout) const {
  return eventually([&] { return received() == exactly; }, timeout);
}

bool FakeVmix::send(std::string_view bytes) {
  std::lock_guard lock(send_mutex_);
  return current_ && current_->send(bytes);
}

void FakeVmix::hang_up() { hang_up_ = true; }

bool FakeVmix::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

bool FakeVmix::wait_ended(std::chrono::milliseconds timeout) const {
  return eventually([&] { return ended(); }, timeout);
}

std::string FakeVmix::titles(const std::vector<std::pair<int, std::string>>& inputs) {
  std::string xml = "<vmix><version>26.0.0.40</version><inputs>";
  for (const auto& [n, title] : inputs)
    xml += "<input key=\"k" + std::to_string(n) + "\" number=\"" + std::to_string(n) + "\" type=\"NDI\" title=\"" +
           title + "\" state=\"Running\">" + title + "</input>";
  xml += "</inputs></vmix>";
  // The length counts the XML only, not this header line.
  return "XML " + std::to_string(xml.size()) + "\r\n" + xml;
}

}  // namespace vestrel::test
