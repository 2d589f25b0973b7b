// The TriCaster collector over Asio.
#include "tally/tricaster.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "tally/vmix/codec.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace vestrel::tricaster {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// Polls the switcher in an endless loop: connect, send one GET, read until the peer closes, cut
// out the body, collect the column names and match them with the engine's lists. Each step that
// fails returns nothing, and the loop answers them all alike by clearing the tally and waiting for
// the back-off.
constexpr const char* kTarget = "vestrel::tricaster";
constexpr auto kConnectLimit = 5s;
constexpr auto kReadLimit = 5s;

// The whole reply up to the close, or nothing on an error or past the size limit.
asio::awaitable<std::optional<std::string>> read_to_end(tcp::socket& socket) {
  std::string reply;
  std::array<char, 8192> buf;
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    // The close marks the end of the reply, which is why the request asks for "Connection: close".
    if (ec == asio::error::eof) co_return reply;
    if (ec) co_return std::nullopt;
    // Checked before appending, so `reply` never grows past the limit; a reply of exactly
    // `kMaxReply` bytes still passes.
    if (reply.size() + n > kMaxReply) co_return std::nullopt;
    reply.append(buf.data(), n);
  }
}

}  // namespace

std::string tally_request(std::string_view addr) {
  const std::string_view host = addr.substr(0, addr.find(':'));
  return fmt::format("GET /v1/dictionary?key=tally HTTP/1.1\r\nHost: {}\r\nConnection: close\r\nAccept: */*\r\n\r\n", host);
}

std::optional<std::string> reply_body(std::string_view reply) {
  const std::string text = util::lossy_utf8(reply);
  const auto end = text.find("\r\n\r\n");
  if (end == std::string::npos) return std::nullopt;
  // Only a 2xx status is an answer: an error page is the switcher failing, not an empty tally.
  const std::string_view status_line = std::string_view(text).substr(0, text.find("\r\n"));
  const auto sp = status_line.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  // "HTTP/1.1 200 OK" gives "200". Without a second space the count is huge and `substr` cuts it
  // to the rest of the line.
  const std::string_view code = status_line.substr(sp + 1, status_line.find(' ', sp + 1) - (sp + 1));
  const auto status = tally::parse_unsigned(code);
  // The length test comes first because `front` needs a non-empty text.
  if (code.size() != 3 || code.front() == '+' || !status || *status < 200 || *status > 299) return std::nullopt;
  return text.substr(end + 4);
}

asio::awaitable<std::optional<std::string>> fetch_tally(std::string addr, util::WaitClock& clock) {
  auto conn = co_await tally::connect_tcp(addr, clock, kConnectLimit);
  auto* socket = std::get_if<tcp::socket>(&conn);
  if (!socket) co_return std::nullopt;
  // Kept in a local because the buffer only refers to it while the write is running.
  const std::string request = tally_request(addr);
  auto [wec, wn] = co_await asio::async_write(*socket, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
  if (wec) co_return std::nullopt;
  auto reply = co_await util::within(clock, kReadLimit, read_to_end(*socket));
  // The outer value is missing when the time ran out, the inner one when the read failed.
  if (!reply || !*reply) co_return std::nullopt;
  co_return reply_body(**reply);
}

ColumnNames parse_tricaster_tally(std::string_view body) {
  ColumnNames out;
  constexpr std::string_view kColumn = "<column";
  std::size_t at = body.find(kColumn);
  while (at != std::string_view::npos) {
    const std::size_t start = at + kColumn.size();
    const std::size_t next = body.find(kColumn, start);
    const std::string_view part = body.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start);
    // Cut at the first '>' so that attributes of elements inside the column are not taken for its
    // own.
    const std::string_view tag = part.substr(0, part.find('>'));
    if (auto name = tally::attr(tag, "name")) {
      // The two tests are independent: a column on both goes into both lists, and a missing
      // attribute counts as not "true".
      if (tally::attr(tag, "on_pgm") == "true") out.program.emplace_back(*name);
      if (tally::attr(tag, "on_prev") == "true") out.preview.emplace_back(*name);
    }
    at = next;
  }
  return out;
}

asio::awaitable<void> run_tricaster_collector(std::string addr, tally::CollectorHandles h) {
  tally::Backoff backoff;
  for (;;) {
    auto body = co_await fetch_tally(addr, *h.clock);
    // Tested before the handles are touched, so a stopped collector neither clears nor stores a
    // tally.
    if (co_await tally::cancelled()) co_return;
    // A reply nested deeper than any switcher's is dropped like a bad one, with its own line.
    const bool too_deep = body && tally::xml_too_deep(*body);
    if (!body || too_deep) {
      // Cleared before the wait, so that an old tally does not stay up while the switcher is away.
      h.clear();
      if (too_deep) {
        log::warn(kTarget, "tricaster tally reply nested too deeply; retrying", {{"addr", addr}, {"limit", json::kMaxDepth}});
      } else {
        log::warn(kTarget, "tricaster tally unreachable; retrying", {{"addr", addr}});
      }
      co_await h.clock->sleep(backoff.next());
      continue;
    }
    h.connected->store(true);
    backoff.reset();
    const auto columns = parse_tricaster_tally(*body);
    // Fetched anew for each poll, so a changed engine list counts from the next one.
    const auto names = h.engine_names();
    h.store(tally::build_scene_tally(columns.program, columns.preview, names.sources, names.destinations));
    co_await h.clock->sleep(1s);
  }
}

}  // namespace vestrel::tricaster
