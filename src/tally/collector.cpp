// The collectors' shared steps.
#include "tally/collector.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ndi/backend.hpp"

namespace vestrel::tally {

// Gathers the engine's names, publishes or clears a collector's tally, and opens the TCP
// connection to a switcher. Tally writes go through replace() and clear_tally(), so an event goes
// out only when the stored state changes. connect_tcp() splits the address, runs attempt() under
// the caller's limit and turns its outcome into a socket, an error text or a timeout.
EngineNames engine_names(ndi::NdiBackend& engine) {
  EngineNames names;
  for (auto& d : engine.destinations()) names.destinations.push_back(std::move(d.name));
  for (auto& s : engine.list_sources()) names.sources.push_back(std::move(s.name));
  return names;
}

void CollectorHandles::store(TallyState next) const {
  connected->store(true);
  replace(*tally, events, std::move(next));
}

void CollectorHandles::clear() const { clear_tally(*tally, events, *connected); }

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

struct Attempt {
  boost::system::error_code ec;
  std::optional<tcp::socket> socket;
};

asio::awaitable<Attempt> attempt(std::string host, std::string port) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  // as_tuple hands a failure back as a value, so a failed lookup ends as an Attempt holding its
  // code instead of an exception.
  auto [rec, endpoints] = co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
  if (rec) co_return Attempt{rec, std::nullopt};
  tcp::socket socket(ex);
  auto [cec, ep] = co_await asio::async_connect(socket, endpoints, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return Attempt{cec, std::nullopt};
  co_return Attempt{{}, std::move(socket)};
}

}  // namespace

asio::awaitable<Connected> connect_tcp(std::string addr, util::WaitClock& clock, util::WaitClock::duration limit) {
  // The last colon parts host from port because an IPv6 host holds colons itself: "[::1]:8088"
  // gives "[::1]" and "8088", and the brackets are stripped below. Without a colon the port stays
  // empty.
  const auto colon = addr.rfind(':');
  std::string host = colon == std::string::npos ? addr : addr.substr(0, colon);
  std::string port = colon == std::string::npos ? "" : addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto done = co_await util::within(clock, limit, attempt(std::move(host), std::move(port)));
  // An empty result means the limit passed before the attempt ended.
  if (!done) co_return Connected(ConnectTimedOut{});
  if (done->ec) co_return Connected(done->ec.message());
  co_return Connected(std::move(*done->socket));
}

asio::awaitable<bool> cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace vestrel::tally
