// The route table and the router that serves it: which request reaches which handler, through
// which checks (authentication, role gate, JSON body), what a wrong method gets, the static web
// files for every other path, and the CORS layer around all of it.
//
// A route is one row: method, exact path, access group, handler and body limit. Handlers are
// plain functions, synchronous or coroutines, given the shared state by reference (copy it to
// keep it beyond the request) and the request:
//
//   Response f(const AppState&, Request&)                 plain(f)
//   asio::awaitable<Response> f(const AppState&, Request&) plain(f)
//   Response f(const AppState&, const Request&, T)       with_json<T>(f)   T from the JSON body
//   Response f(const AppState&, const Request&, T)       with_query<T>(f)  T from the query string
//
// (each also as a coroutine). The table itself is `api::routes` in routes.cpp; a handler's
// developer adds its rows there.
#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api/http/extract.hpp"
#include "api/http/messages.hpp"
#include "app/state.hpp"

namespace vestrel::api {

class EventTexts;

// Merge order: a path served by two groups gives its wrong-method reply the checks of the
// later one. Peer: no login; the shared peer secret, checked from the headers before the body
// is read.
enum class Group { Public, SignedIn, Operator, Admin, Peer };

// Body limits. Every route has 2 MiB; the full-state push of a redundant pair (POST
// /peer/state) has 8 MiB, since a large installation's snapshot outgrows 2 MiB.
inline constexpr std::size_t kBodyLimit = 2 * 1024 * 1024;
inline constexpr std::size_t kPeerStateBodyLimit = 8 * 1024 * 1024;

// Json: the content type is checked and the body read (bound by the route's limit) after the
// gates and before the handler. None: the body is not read for the handler; the server drains
// or refuses it after the reply.
enum class BodyKind { None, Json };

struct Handler {
  BodyKind body = BodyKind::None;
  // Exactly one is set.
  std::function<Response(const AppState&, Request&)> sync;
  std::function<boost::asio::awaitable<Response>(const AppState&, Request&)> async;
};

namespace detail {
template <class R>
inline constexpr bool is_awaitable_response = std::is_same_v<R, boost::asio::awaitable<Response>>;

template <class F>
Handler make_handler(BodyKind body, F fn) {
  using R = std::invoke_result_t<F&, const AppState&, Request&>;
  Handler h;
  h.body = body;
  if constexpr (std::is_same_v<R, Response>) {
    h.sync = std::move(fn);
  } else {
    static_assert(is_awaitable_response<R>, "a handler returns Response or asio::awaitable<Response>");
    h.async = std::move(fn);
  }
  return h;
}
}  // namespace detail

template <class F>
Handler plain(F fn) {
  return detail::make_handler(BodyKind::None, std::move(fn));
}

template <class T, class F>
Handler with_json(F fn) {
  using R = std::invoke_result_t<F&, const AppState&, Request&, T&&>;
  if constexpr (std::is_same_v<R, Response>) {
    return detail::make_handler(BodyKind::Json, [fn = std::move(fn)](const AppState& s, Request& r) -> Response {
      auto rec = read_json<T>(r);
      if (!rec) return std::move(rec.error());
      return fn(s, r, std::move(*rec));
    });
  } else {
    static_assert(detail::is_awaitable_response<R>, "a handler returns Response or asio::awaitable<Response>");
    return detail::make_handler(BodyKind::Json,
                                [fn = std::move(fn)](const AppState& s, Request& r) -> boost::asio::awaitable<Response> {
                                  auto rec = read_json<T>(r);
                                  if (!rec) co_return std::move(rec.error());
                                  co_return co_await fn(s, r, std::move(*rec));
                                });
  }
}

template <class T, class F>
Handler with_query(F fn) {
  using R = std::invoke_result_t<F&, const AppState&, Request&, T&&>;
  if constexpr (std::is_same_v<R, Response>) {
    return detail::make_handler(BodyKind::None, [fn = std::move(fn)](const AppState& s, Request& r) -> Response {
      auto rec = read_query<T>(r);
      if (!rec) return std::move(rec.error());
      return fn(s, r, std::move(*rec));
    });
  } else {
    static_assert(detail::is_awaitable_response<R>, "a handler returns Response or asio::awaitable<Response>");
    return detail::make_handler(BodyKind::None,
                                [fn = std::move(fn)](const AppState& s, Request& r) -> boost::asio::awaitable<Response> {
                                  auto rec = read_query<T>(r);
                                  if (!rec) co_return std::move(rec.error());
                                  co_return co_await fn(s, r, std::move(*rec));
                                });
  }
}

struct Route {
  std::string method;  // "GET", "POST", ...; a GET route also answers HEAD
  std::string path;    // matched exactly and case-sensitively
  Group group;
  Handler handler;
  std::size_t body_limit = kBodyLimit;
};

// How the router gets a request body once the gates have passed. The server implements it over
// the connection (answering `Expect: 100-continue` first); without one the body is taken to be
// in `Request::body` already.
struct BodyRead {
  enum class Status { Ok, TooLarge, Failed };
  Status status = Status::Ok;
  std::string error;  // Failed: the transport's error text
};
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads the whole body into `req.body`, at most `limit` bytes.
  virtual boost::asio::awaitable<BodyRead> read(Request& req, std::size_t limit) = 0;
  // The same without waiting, when the outcome is at hand already; nothing when `read` must wait.
  virtual std::optional<BodyRead> read_ready(Request&, std::size_t) { return std::nullopt; }
};

// The authentication middleware: a refusal, or nothing with `req.caller` attached.
using Authenticate = std::function<std::optional<Response>(const AppState&, Request&)>;

struct AppOptions {
  // Period of the /ws pings.
  std::chrono::milliseconds ws_ping_interval{25'000};
  // Shared JSON texts of the events sent over /ws; made by the router when not given.
  std::shared_ptr<EventTexts> event_texts;
  // Replaces `api::auth_mw` when set (tests that need callers of every role).
  Authenticate authenticate;
};

// Immutable once built; copies share it. Safe to use from every connection at once.
class Router {
 public:
  // Throws std::logic_error for a table that names a method and path twice, or a path in the
  // public group and in a protected one: both are faults of the table, not of a request.
  Router(AppState state, std::vector<Route> routes, AppOptions opts = {});

  // Answers one request: CORS preflight, route, wrong-method reply or static file, with the
  // CORS headers added.
  boost::asio::awaitable<Response> handle(Request& req, BodyReader* body = nullptr) const;

  const AppState& state() const;

  struct Impl;

 private:
  std::shared_ptr<const Impl> impl_;
};

// The route table of the process.
std::vector<Route> routes(const AppOptions& opts);

// The HTTP service of the process with the state bound.
Router app(AppState state, AppOptions opts = {});

}  // namespace vestrel::api
