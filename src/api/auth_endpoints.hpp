// POST /auth/login and POST /auth/logout, the session cookie they set, and the client key that
// login lockouts are counted under.
#pragma once
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "api/http/messages.hpp"
#include "app/state.hpp"
#include "util/json.hpp"

namespace vestrel::api {

struct LoginReq {
  std::string user;
  std::string pass;
};
json::Status json_read(json::Reader& r, LoginReq& out);

// The Set-Cookie value that signs a browser in with `token` ("; Secure" when configured).
std::string session_cookie(const AppState& state, std::string_view token);

// The lockout key of a request: the peer's address, or with `trust_proxy` the client address
// that the proxy appended (the last entry of the first "x-forwarded-for", else "x-real-ip"),
// when it is an IP address. Addresses are keyed in their standard text form.
std::string lockout_key(const Headers& headers, const boost::asio::ip::address& peer, bool trust_proxy);

boost::asio::awaitable<Response> login(const AppState& state, const Request& req, LoginReq body);
Response logout(const AppState& state, const Request& req);

}  // namespace vestrel::api
