// The router: path lookup, the checks of each access group, JSON bodies read after the gates,
// wrong-method replies, the static fallback and the CORS layer.
#include "api/http/router.hpp"

#include <stdexcept>
#include <unordered_map>

#include <boost/system/system_error.hpp>

#include "api/http/gates.hpp"
#include "api/http/static_files.hpp"
#include "api/log_target.hpp"
#include "api/peer_endpoints.hpp"
#include "config/config.hpp"
#include "util/log.hpp"

#if __has_include("api/auth_mw.hpp")
#include "api/http/auth_mw.hpp"
#else
namespace vestrel::api {
// Declared as src/api/auth_mw.hpp declares it (a stand-in defines it until that file lands).
std::optional<Response> auth_mw(const AppState& state, Request& req);
}  // namespace vestrel::api
#endif

namespace vestrel::api {

namespace {

constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";

// Permissive CORS: any origin, no credentials, no max-age.
void add_cors(Response& r) {
  r.headers.set("access-control-allow-origin", "*");
  // Added rather than set, so that a `vary` field from the handler survives; the two fields around
  // it replace whatever the handler gave.
  r.headers.add("vary", std::string(kVary));
  r.headers.set("access-control-expose-headers", "*");
}

// Adds its own CORS fields because `handle` returns it before `add_cors` runs. It needs no login,
// since browsers send a preflight without credentials.
Response preflight() {
  Response r = Response::empty(200);
  r.headers.set("access-control-allow-origin", "*");
  r.headers.add("vary", std::string(kVary));
  r.headers.set("access-control-allow-methods", "*");
  r.headers.set("access-control-allow-headers", "*");
  return r;
}

bool is_cancellation(const boost::system::system_error& e) {
  return e.code() == boost::asio::error::operation_aborted;
}

}  // namespace

struct Router::Impl {
  struct PathEntry {
    std::vector<Route> methods;
    // The group merged last: its checks guard the path's wrong-method reply.
    Group wrong_method_group = Group::Public;
    // The comma-joined `allow` value of the 405 reply, built once by the constructor.
    std::string allow;
  };

  Impl(AppState s, Authenticate a, const std::filesystem::path& web_dir)
      : state(std::move(s)), authenticate(std::move(a)), files(web_dir) {}

  AppState state;
  Authenticate authenticate;
  std::unordered_map<std::string, PathEntry> paths;
  StaticFiles files;

  std::optional<Response> checks(Group g, Request& req) const {
    if (g == Group::Public) return std::nullopt;
    if (g == Group::Peer) return peer::peer_gate(state, req);
    // Has to come before the role gates: it attaches `req.caller`, and without that they answer
    // 401. A `SignedIn` route needs nothing beyond this step.
    if (auto refused = authenticate(state, req)) return refused;
    if (g == Group::Operator) return require_operator(req);
    if (g == Group::Admin) return require_admin(req);
    return std::nullopt;
  }

  boost::asio::awaitable<Response> dispatch(Request& req, BodyReader* body) const {
    auto it = paths.find(req.path);
    // An unlisted path goes to the static files whatever its method, and no group's checks run for
    // it.
    if (it == paths.end()) co_return files.serve(req);
    const PathEntry& entry = it->second;

    const Route* route = nullptr;
    for (const auto& r : entry.methods)
      if (r.method == req.method) route = &r;
    // An explicit HEAD route wins over this fallback. The GET handler then runs in full, and
    // `req.method` still reads "HEAD".
    if (!route && req.method == "HEAD")
      for (const auto& r : entry.methods)
        if (r.method == "GET") route = &r;

    if (!route) {
      // The checks come before the 405, so a caller they refuse does not learn the path's methods.
      // With GET for `Operator` and POST for `Admin`, a DELETE from an operator gets 403, and one
      // from an admin gets 405 with "GET,HEAD,POST".
      if (auto refused = checks(entry.wrong_method_group, req)) co_return std::move(*refused);
      Response r = Response::empty(405);
      r.headers.set("allow", entry.allow);
      co_return r;
    }

    // Refusing here, ahead of the body, means that a caller without access cannot make the server
    // read megabytes.
    if (auto refused = checks(route->group, req)) co_return std::move(*refused);

    if (route->handler.body == BodyKind::Json) {
      if (!is_json_content_type(req)) co_return unsupported_media_type();
      if (body) {
        BodyRead got;
        // Tried first because it needs no suspension; an empty result means only that the body
        // must be awaited, not that reading failed.
        if (auto ready = body->read_ready(req, route->body_limit)) {
          got = std::move(*ready);
        } else {
          got = co_await body->read(req, route->body_limit);
        }
        if (got.status == BodyRead::Status::TooLarge) co_return body_too_large();
        if (got.status == BodyRead::Status::Failed) co_return body_unreadable(got.error);
      } else if (req.body.size() > route->body_limit) {
        // Without a reader the body is in memory already, so only its size is checked; exactly
        // `body_limit` bytes still pass.
        co_return body_too_large();
      }
    }

    // The constructor refuses a route with neither function set, so `async` is callable whenever
    // `sync` is empty.
    if (route->handler.sync) co_return route->handler.sync(state, req);
    co_return co_await route->handler.async(state, req);
  }
};

Router::Router(AppState state, std::vector<Route> routes, AppOptions opts) {
  // Read before `state` is moved into the `Impl` below; without a configuration the directory is
  // the relative path "web".
  std::filesystem::path web_dir = state.config ? state.config->web_dir : std::filesystem::path("web");
  Authenticate authenticate = opts.authenticate ? std::move(opts.authenticate) : Authenticate(&auth_mw);
  auto impl = std::make_shared<Impl>(std::move(state), std::move(authenticate), web_dir);

  for (auto& route : routes) {
    auto& entry = impl->paths[route.path];
    for (const auto& other : entry.methods) {
      if (other.method == route.method)
        throw std::logic_error("route table: " + route.method + " " + route.path + " appears twice");
      // A path has a single group for its wrong-method reply, so a mixed one would put that reply
      // behind a login although some of its methods are public.
      if ((other.group == Group::Public) != (route.group == Group::Public))
        throw std::logic_error("route table: " + route.path + " is in the public group and in a protected one");
    }
    if (!route.handler.sync && !route.handler.async)
      throw std::logic_error("route table: " + route.method + " " + route.path + " has no handler");
    // `std::max` follows the declaration order of `Group`, so the result does not depend on the
    // order of the rows. The group is read before the route is moved away.
    entry.wrong_method_group = std::max(entry.wrong_method_group, route.group);
    entry.methods.push_back(std::move(route));
  }
  // A second pass, because a HEAD row may come after the GET row of its path. Rows GET and POST
  // give "GET,HEAD,POST"; rows GET and HEAD give "GET,HEAD", without a duplicate.
  for (auto& [path, entry] : impl->paths) {
    bool has_head = false;
    for (const auto& r : entry.methods) has_head = has_head || r.method == "HEAD";
    for (const auto& r : entry.methods) {
      if (!entry.allow.empty()) entry.allow += ",";
      entry.allow += r.method;
      if (r.method == "GET" && !has_head) entry.allow += ",HEAD";
    }
  }
  impl_ = std::move(impl);
}

boost::asio::awaitable<Response> Router::handle(Request& req, BodyReader* body) const {
  if (req.method == "OPTIONS") co_return preflight();
  Response res;
  try {
    res = co_await impl_->dispatch(req, body);
  } catch (const boost::system::system_error& e) {
    // Cancellation is passed on so that the connection's coroutine ends instead of writing a 500.
    // This handler has to precede the one for `std::exception`, its base class, which would catch
    // it first.
    if (is_cancellation(e)) throw;
    log::error(kTarget, "request failed", {{"method", req.method}, {"path", req.path}, {"error", e.what()}});
    res = Response::empty(500);
  } catch (const std::exception& e) {
    log::error(kTarget, "request failed", {{"method", req.method}, {"path", req.path}, {"error", e.what()}});
    res = Response::empty(500);
  }
  // Placed after the handlers so that refusals and 500 replies carry the fields too; otherwise a
  // script from another origin could not read their status.
  add_cors(res);
  co_return res;
}

const AppState& Router::state() const { return impl_->state; }

}  // namespace vestrel::api
