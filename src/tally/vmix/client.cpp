// The vMix collector over Asio.
#include "tally/vmix/client.hpp"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "util/log.hpp"

namespace vestrel::tally {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// Keeps a vMix connection going for as long as its task runs: it connects, subscribes, passes the
// received bytes to a VmixCodec and carries out the steps that come back. The codec decides what
// to write and when the tally is due, while the code here owns the socket, the time limits and the
// waits between attempts. A due tally goes through apply, which matches the titles against the
// engine's names and stores the result behind the collector handles.
constexpr const char* kTarget = "vestrel::tally";
constexpr auto kConnectLimit = 5s;
// Limits one read, not one line. A peer that sends nothing at all is asked for the XML after about
// 20, 40 and 60 seconds and dropped at 80, since the codec gives up at the fourth silent period.
constexpr auto kLineLimit = 20s;

struct ReadSome {
  boost::system::error_code ec;
  std::size_t n = 0;
};

asio::awaitable<ReadSome> read_some(tcp::socket& socket, asio::mutable_buffer buf) {
  // as_tuple hands an error back as a value, so a closed connection ends the session by a normal
  // return instead of an exception.
  auto [ec, n] = co_await socket.async_read_some(buf, asio::as_tuple(asio::use_awaitable));
  co_return ReadSome{ec, n};
}

asio::awaitable<bool> write_all(tcp::socket& socket, std::string_view text) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

}  // namespace

void apply(const CollectorHandles& h, const InputTitles& titles, const std::vector<std::uint8_t>& states) {
  h.connected->store(true);
  const auto names = h.engine_names();
  const NameMatcher matcher(names.sources, names.destinations);
  // This loop serves only the debug log and matches the titles a second time, so the level is
  // checked first.
  if (!states.empty() && !titles.empty() && log::enabled(log::Level::Debug, kTarget)) {
    for (std::size_t i = 0; i < states.size(); ++i) {
      if (states[i] != 1) continue;
      const auto title = titles.find(static_cast<std::uint32_t>(i + 1));
      if (title == titles.end() || matcher.classify(title->second)) continue;
      log::debug(kTarget, "vmix on-air input matches no router output or source",
                 {{"input", i + 1}, {"title", title->second}});
    }
  }
  replace(*h.tally, h.events, correlate(titles, states, matcher));
}

asio::awaitable<VmixSession> run_session(tcp::socket& socket, const std::string& addr, const CollectorHandles& h) {
  VmixSession applied;
  const bool subscribed = co_await write_all(socket, kVmixSubscribe);
  if (!subscribed) co_return applied;
  VmixCodec codec(addr);
  std::array<char, 8192> buf;
  std::optional<VmixCodec::Step> pending;
  for (;;) {
    for (;;) {
      // A step left by on_silence goes first, through the same handling as the codec's own steps;
      // the reset makes it run only once.
      VmixCodec::Step step = pending ? *pending : codec.next();
      pending.reset();
      if (step.kind == VmixCodec::Step::Kind::NeedMore) break;
      if (step.kind == VmixCodec::Step::Kind::End) {
        applied.faulted = codec.faulted();
        co_return applied;
      }
      if (step.write) {
        const bool written = co_await write_all(socket, *step.write);
        if (!written && !step.write_may_fail) co_return applied;
      }
      if (step.apply) {
        apply(h, codec.titles(), codec.states());
        ++applied.applied;
      }
    }
    auto got = co_await util::within(*h.clock, kLineLimit, read_some(socket, asio::buffer(buf)));
    if (!got) {
      // An empty result can also mean that the task was aborted, and that must not count as
      // silence.
      if (co_await cancelled()) co_return applied;
      pending = codec.on_silence();
      continue;
    }
    if (got->ec || got->n == 0) co_return applied;
    codec.feed(std::string_view(buf.data(), got->n));
  }
}

asio::awaitable<void> run_vmix_collector(std::string addr, CollectorHandles h) {
  Backoff backoff;
  for (;;) {
    auto conn = co_await connect_tcp(addr, *h.clock, kConnectLimit);
    if (co_await cancelled()) co_return;
    if (auto* socket = std::get_if<tcp::socket>(&conn)) {
      const VmixSession session = co_await run_session(*socket, addr, h);
      boost::system::error_code ignored;
      socket->close(ignored);
      if (co_await cancelled()) co_return;
      h.clear();
      if (session.faulted) {
        // Said by the codec; a peer that sends the same again meets a longer wait each time.
      } else if (session.applied > 0) {
        // At least one applied tally shows that the address works, so the growing waits start over
        // and the next attempt comes after 1 second.
        backoff.reset();
        co_await h.clock->sleep(1s);
        continue;
      } else {
        log::warn(kTarget, "vmix tally: no protocol data (wrong port/host?); backing off", {{"addr", addr}});
      }
    } else if (auto* error = std::get_if<std::string>(&conn)) {
      log::warn(kTarget, "vmix tally connect failed; retrying", {{"addr", addr}, {"error", *error}});
      h.clear();
    } else {
      log::warn(kTarget, "vmix tally connect timed out; retrying", {{"addr", addr}});
      h.clear();
    }
    co_await h.clock->sleep(backoff.next());
  }
}

}  // namespace vestrel::tally
