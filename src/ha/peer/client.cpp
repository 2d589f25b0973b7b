// The peer client over Asio: connect, write, read to EOF under one deadline raced against the
// exchange, so a silent peer costs exactly the limit and its connection is closed.
#include "ha/peer/client.hpp"

#include <optional>

#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "config/config.hpp"

namespace vestrel::peer {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// The host without its brackets, and the port still as unchecked text.
struct HostPort {
  std::string host;
  std::string port;
};

// Splits at the last colon, so "[::1]:8080" gives "::1" and "8080", and "node" without a colon
// gets port "80". An IPv6 address has to come with its brackets and a port, as it has colons of
// its own.
HostPort split_addr(std::string_view addr) {
  const std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return {std::string(addr), "80"};
  std::string_view host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {std::string(host), std::string(addr.substr(colon + 1))};
}

PeerError io_error(const boost::system::error_code& ec) { return PeerError::io(ec.message()); }

// Resolves the address (an address literal needs no resolver, whose wait cannot be cut short)
// and connects the socket to the first address that accepts.
asio::awaitable<boost::system::error_code> connect_to(tcp::socket& socket, const std::string& addr) {
  auto ex = co_await asio::this_coro::executor;
  const HostPort hp = split_addr(addr);
  boost::system::error_code ec;
  tcp::resolver::results_type endpoints;
  // A host that parses as an address takes the short way; the error left by a failed parse is
  // overwritten by the resolve below.
  if (auto ip = asio::ip::make_address(hp.host, ec); !ec) {
    // A literal skips the resolver, so its port is checked here. Callers turn `invalid_argument`
    // into the "invalid port" message.
    const std::optional<std::uint16_t> port = config::parse_u16(hp.port);
    if (!port) co_return asio::error::invalid_argument;
    endpoints = tcp::resolver::results_type::create(tcp::endpoint(ip, *port), hp.host, hp.port);
  } else {
    tcp::resolver resolver(ex);
    endpoints = co_await resolver.async_resolve(hp.host, hp.port, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return ec;
  }
  // Tries the endpoints in turn; `ec` is clear once one of them accepts, and holds an error when
  // none does.
  co_await asio::async_connect(socket, endpoints, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

// Takes both strings by value: the coroutine's frame then owns them while it is suspended, and the
// write buffer points straight into `request`.
asio::awaitable<std::expected<std::string, PeerError>> exchange(std::string addr, std::string request) {
  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  tcp::socket socket(ex);
  if (auto cec = co_await connect_to(socket, addr)) {
    if (cec == asio::error::invalid_argument) co_return std::unexpected(PeerError::io("invalid port"));
    co_return std::unexpected(io_error(cec));
  }
  std::size_t written = co_await asio::async_write(socket, asio::buffer(request), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(io_error(ec));
  if (written != request.size()) co_return std::unexpected(PeerError::io("failed to write whole buffer"));
  std::string reply;
  std::size_t filled = 0;
  for (;;) {
    // A reply that fills the limit ends the loop without an error; what was read so far is
    // returned.
    if (filled == kReplyLimit) break;
    // The buffer grows only when it is full: 16384 bytes at first, then 32768, 65536 and so on by
    // doubling, cut to `kReplyLimit`.
    if (reply.size() == filled) reply.resize(std::min<std::size_t>(kReplyLimit, std::max<std::size_t>(filled * 2, 16384)));
    std::size_t n = co_await socket.async_read_some(asio::buffer(reply.data() + filled, reply.size() - filled),
                                                    asio::redirect_error(asio::use_awaitable, ec));
    // Counted before the error is looked at, so bytes that arrive together with one are not lost.
    filled += n;
    // On these one-request connections the peer's close marks the end of the reply, so end of file
    // is success here.
    if (ec == asio::error::eof) break;
    if (ec) co_return std::unexpected(io_error(ec));
  }
  // Cuts off the part of the buffer that was never filled, which would otherwise follow the body
  // as zero bytes.
  reply.resize(filled);
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
  co_return reply;
}

// Keeps the HTTP status whatever it is: an error status with a readable body is still a reply, and
// judging it is left to the caller.
std::expected<JsonReply, PeerError> json_reply(const RawReply& raw) {
  auto value = reply_value(raw.body);
  if (!value) return std::unexpected(std::move(value.error()));
  return JsonReply{raw.status, std::move(*value)};
}

}  // namespace

struct KeptConnection::Impl {
  explicit Impl(const util::WaitClock& c) : clock(c) {}
  // Held by reference, so the clock must outlive the connection.
  const util::WaitClock& clock;
  // Empty when there is no connection; a failed open leaves it empty too, which keeps `exchange`
  // from reusing it.
  std::optional<tcp::socket> socket;
  std::string addr;
  util::WaitClock::time_point last_used{};
  std::size_t opened = 0;
  // Set while a request is under way: one that never finished (cancelled) left the
  // connection in an unknown state.
  bool busy = false;

  // Can be called again on a closed connection. Errors of the shutdown are ignored, as the socket
  // is dropped either way.
  void close() {
    if (!socket) return;
    boost::system::error_code ec;
    socket->shutdown(tcp::socket::shutdown_both, ec);
    socket->close(ec);
    socket.reset();
  }

  asio::awaitable<boost::system::error_code> open(const std::string& to) {
    close();
    socket.emplace(co_await asio::this_coro::executor);
    auto ec = co_await connect_to(*socket, to);
    if (ec) {
      close();
      co_return ec;
    }
    // Set only after the connect succeeded, so `addr` names the peer the socket really reached.
    addr = to;
    ++opened;
    co_return ec;
  }

  // One request on the open connection, its reply read as its head frames it. `received`
  // tells whether any reply byte came. The connection is closed when the reply says so,
  // when it ended at the close, and on any failure.
  asio::awaitable<std::expected<std::string, PeerError>> attempt(const std::string& request, bool& received) {
    boost::system::error_code ec;
    co_await asio::async_write(*socket, asio::buffer(request), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      close();
      co_return std::unexpected(io_error(ec));
    }
    std::string reply;
    std::size_t filled = 0;
    std::size_t head_end = 0;  // past the blank line once it came
    std::optional<ReplyFraming> framing;
    bool ended = false;
    for (;;) {
      // Checked before each read: with the head ending at byte 100 and a length of 20, the reply
      // is whole at byte 120, and one more read would wait on a peer with nothing left to send. A
      // length of 0 ends right after the head. Bytes beyond the length are dropped.
      if (framing && framing->length && filled - head_end >= *framing->length) {
        filled = head_end + *framing->length;
        break;
      }
      // The rest of such a reply may still be on its way, so `ended` has the connection closed
      // rather than reused.
      if (filled == kReplyLimit) {
        ended = true;
        break;
      }
      if (reply.size() == filled) reply.resize(std::min<std::size_t>(kReplyLimit, std::max<std::size_t>(filled * 2, 4096)));
      std::size_t n = co_await socket->async_read_some(asio::buffer(reply.data() + filled, reply.size() - filled),
                                                       asio::redirect_error(asio::use_awaitable, ec));
      const std::size_t before = filled;
      filled += n;
      if (n > 0) received = true;
      // End of file counts as the end of a reply only once some of it came. Before the first byte
      // it falls through to the error below, which lets `exchange` try again on a new connection.
      if (ec == asio::error::eof && received) {
        ended = true;
        break;
      }
      if (ec) {
        close();
        co_return std::unexpected(io_error(ec));
      }
      if (!framing) {
        const std::string_view seen(reply.data(), filled);
        // Starts three bytes before the new data, since the blank line may be split between two
        // reads: with 100 bytes seen and "\r\n\r" in the last three, the search starts at 97 and
        // finds the match once "\n" arrives.
        const std::size_t blank = seen.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
        if (blank != std::string_view::npos) {
          head_end = blank + 4;
          framing = reply_framing(seen.substr(0, blank));
          if (!framing) {
            close();
            co_return std::unexpected(PeerError::malformed());
          }
        }
      }
    }
    reply.resize(filled);
    // The connection stays open only when the head was understood, the reply ended by its length
    // and the peer did not announce a close. The returned text still includes the head, for
    // `split_response`.
    if (ended || !framing || framing->closes) close();
    co_return reply;
  }

  asio::awaitable<std::expected<std::string, PeerError>> exchange(std::string to, std::string request) {
    // Reuse needs a live socket, the same address and less than `kIdleLimit` since the last good
    // reply; a gap of exactly 20 seconds already opens a new connection.
    const bool reused = socket && addr == to && clock.now() - last_used < kIdleLimit;
    if (!reused) {
      if (auto ec = co_await open(to)) {
        if (ec == asio::error::invalid_argument) co_return std::unexpected(PeerError::io("invalid port"));
        co_return std::unexpected(io_error(ec));
      }
    }
    bool received = false;
    auto r = co_await attempt(request, received);
    // Only a reused connection that gave no reply byte gets a second try. A failure on a fresh one
    // is a real failure, and a reply byte shows that the peer took the request, so sending it
    // again could carry it out twice.
    if (r || !reused || received) co_return r;
    // The peer closed the idle connection: once more on a new one.
    if (auto ec = co_await open(to)) co_return std::unexpected(io_error(ec));
    received = false;
    // `attempt` borrows `request` by reference, so the text is still here to send again. This
    // result is final, which limits a request to two sends.
    co_return co_await attempt(request, received);
  }
};

KeptConnection::KeptConnection(const util::WaitClock& clock) : impl_(std::make_unique<Impl>(clock)) {}
// Defined here and not in the header because `unique_ptr` needs the complete `Impl` to destroy it.
KeptConnection::~KeptConnection() = default;

std::size_t KeptConnection::opened() const { return impl_->opened; }
void KeptConnection::close() { impl_->close(); }

asio::awaitable<std::expected<RawReply, PeerError>> KeptConnection::request(std::string addr, std::string method,
                                                                            std::string path, std::string secret,
                                                                            std::string body) {
  Impl& c = *impl_;
  // Taken before any work, so that resolving, connecting and a possible second send share one
  // limit of four seconds instead of getting four each.
  const auto deadline = c.clock.now() + kExchangeLimit;
  auto request = format_request(addr, method, path, secret, body, true);
  // A request that cannot be formatted ends here, with the open connection untouched.
  if (!request) co_return std::unexpected(request.error());
  // Still set when an earlier request was cancelled half way. Its late reply could otherwise be
  // read as the answer to this one.
  if (c.busy) c.close();
  c.busy = true;
  // Whichever side finishes first cancels the other; index 1 means that the clock won. `addr` may
  // be moved here because the request text was already built from it.
  auto raced = co_await (c.exchange(std::move(addr), std::move(*request)) || c.clock.sleep_until(deadline));
  c.busy = false;
  if (raced.index() == 1) {
    // The cancelled exchange may have left a reply half read, so the connection cannot carry
    // another request.
    c.close();
    co_return std::unexpected(PeerError::timed_out());
  }
  auto& got = std::get<0>(raced);
  if (!got) co_return std::unexpected(std::move(got.error()));
  // The idle time runs from the end of the last exchange that worked, not from its start.
  c.last_used = c.clock.now();
  auto split = split_response(*got);
  if (!split) {
    c.close();
    co_return std::unexpected(PeerError::malformed());
  }
  co_return RawReply{split->status, std::string(split->body)};
}

asio::awaitable<std::expected<JsonReply, PeerError>> KeptConnection::post(std::string addr, std::string path,
                                                                          std::string secret, nlohmann::json body) {
  // Invalid UTF-8 in the strings is replaced while dumping; the default handler would throw out of
  // the coroutine.
  auto raw = co_await request(std::move(addr), "POST", std::move(path), std::move(secret),
                              body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  if (!raw) co_return std::unexpected(std::move(raw.error()));
  co_return json_reply(*raw);
}

// Nothing is kept between calls. The socket lives in the frame of `exchange`, so when the deadline
// wins, the cancelled coroutine takes its connection down with it.
asio::awaitable<std::expected<RawReply, PeerError>> peer_request(const util::WaitClock& clock, std::string addr,
                                                                 std::string method, std::string path,
                                                                 std::string secret, std::string body) {
  const auto deadline = clock.now() + kExchangeLimit;
  auto request = format_request(addr, method, path, secret, body);
  if (!request) co_return std::unexpected(request.error());
  auto raced = co_await (exchange(std::move(addr), std::move(*request)) || clock.sleep_until(deadline));
  if (raced.index() == 1) co_return std::unexpected(PeerError::timed_out());
  auto& got = std::get<0>(raced);
  if (!got) co_return std::unexpected(std::move(got.error()));
  auto split = split_response(*got);
  if (!split) co_return std::unexpected(PeerError::malformed());
  // The body is copied into the reply, because the received text goes away with this frame.
  co_return RawReply{split->status, std::string(split->body)};
}

// Goes out with an empty body under the same deadline as any `peer_request`; a transport failure
// is passed on unchanged, and only a received reply is read as JSON.
asio::awaitable<std::expected<JsonReply, PeerError>> peer_get(const util::WaitClock& clock, std::string addr,
                                                              std::string path, std::string secret) {
  auto raw = co_await peer_request(clock, std::move(addr), "GET", std::move(path), std::move(secret), {});
  if (!raw) co_return std::unexpected(std::move(raw.error()));
  co_return json_reply(*raw);
}

asio::awaitable<std::expected<JsonReply, PeerError>> peer_post(const util::WaitClock& clock, std::string addr,
                                                               std::string path, std::string secret,
                                                               nlohmann::json body) {
  auto raw = co_await peer_request(clock, std::move(addr), "POST", std::move(path), std::move(secret),
                                     body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  if (!raw) co_return std::unexpected(std::move(raw.error()));
  co_return json_reply(*raw);
}

}  // namespace vestrel::peer
