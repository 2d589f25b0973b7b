// The manifest fetch over Beast and Asio SSL. Every step runs under one deadline: the stream's
// own expiry bounds connect, TLS, writes and reads, and a timer raced against the whole
// exchange bounds the name lookup as well.
#include "config/fetch.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "config/config.hpp"
#include "util/json.hpp"
#include "util/net.hpp"
#include "util/text.hpp"

namespace vestrel::update {

// Downloads the update manifest with a GET and parses it, following redirects and going through a
// proxy where the environment asks for one. fetch races fetch_all against a timer; fetch_all loops
// over hops, and for each one picks a proxy, lets one_hop connect and exchange a single request,
// then either resolves the Location or parses the body. Each hop opens its own connection, while
// the TLS context is made once and shared. Failures travel as FetchError values, whose kind tells
// which stage stopped.
extern const char kBuiltinRootsPem[];
extern const std::size_t kBuiltinRootsPemSize;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

// Makes each asynchronous call return its error code in a tuple instead of throwing, so every step
// can map its failure to a FetchError kind.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

FetchError err(FetchError::Kind k, std::string text) { return FetchError{k, std::move(text)}; }

// Expects IPv6 without brackets, the form in which parse_url stores a host.
bool is_ip(std::string_view host) {
  error_code ec;
  asio::ip::make_address(std::string(host), ec);
  return !ec;
}

std::uint16_t default_port(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

// Adds the refusal of port 0, which parse_u16 leaves to its callers.
std::optional<std::uint16_t> parse_port(std::string_view s) {
  auto port = config::parse_u16(s);
  if (!port || *port == 0) return std::nullopt;
  return port;
}

// The scheme of "scheme://...", lower-cased, or nothing.
std::optional<std::string> scheme_of(std::string_view text) {
  auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  for (char c : text.substr(0, sep)) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '-' || c == '.';
    if (!ok) return std::nullopt;
  }
  return util::to_lower_ascii(text.substr(0, sep));
}

// A blank variable counts as unset, so the caller goes on to the next name in its list.
std::optional<std::string> env_value(const std::function<std::optional<std::string>(std::string_view)>& env,
                                     std::string_view name) {
  auto v = env(name);
  if (!v || util::trim(*v).empty()) return std::nullopt;
  return std::string(util::trim(*v));
}

// ---- TLS ----------------------------------------------------------------------------------

struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;

// Reads certificates one after another until the PEM reader returns null. The text is only
// borrowed by the BIO, so it must stay alive during the call.
StorePtr store_from_pem(std::string_view pem) {
  StorePtr store(X509_STORE_new());
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    // The store takes its own reference to the certificate, so the one from the reader must be
    // freed here or it leaks.
    X509_STORE_add_cert(store.get(), cert);
    X509_free(cert);
  }
  BIO_free(bio);
  ERR_clear_error();  // the end of the text reads as an error
  return store;
}

// The built-in roots are parsed once and shared by every client.
X509_STORE* builtin_store() {
  // A function-local static is initialised once even when several threads arrive together. The
  // store lives until the process ends and callers must not free the pointer.
  static StorePtr store = store_from_pem(builtin_roots());
  return store.get();
}

// The context checks the certificate chain but knows no host name; pin_host adds that to each
// connection.
std::expected<std::unique_ptr<ssl::context>, FetchError> make_tls_context(const FetchOptions& opts) {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  if (opts.roots_pem.empty()) {
    // set1 adds a reference, so freeing this context leaves the shared store alive.
    SSL_CTX_set1_cert_store(native, builtin_store());
  } else {
    // This call takes ownership, hence release(): if the StorePtr kept the store, it would be
    // freed twice. Given roots replace the built-in ones and are not added to them.
    SSL_CTX_set_cert_store(native, store_from_pem(opts.roots_pem).release());
  }
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

// SNI for a name, and a SAN that must match the URL's host (never the subject's common name).
bool pin_host(SSL* ssl, const std::string& host) {
  // Must run before the handshake, since the certificate is verified against these parameters
  // during it.
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  // An address is matched against the certificate's IP entries and gets no SNI, which carries DNS
  // names only.
  if (is_ip(host)) return X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) return false;
  return X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1;
}

// ---- one exchange -------------------------------------------------------------------------

struct Hop {
  unsigned status = 0;
  std::string location;  // a redirect's target
  // Filled for a 2xx status alone; other answers return before the body is read.
  std::string body;
};

// Other 3xx codes, such as 304, are not followed and end as a Status error in fetch_all.
bool is_redirect(unsigned s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

// Works on a plain TCP stream and on a TLS stream alike. The buffer comes from the caller and must
// be the same for both reads, as the header read may already take in part of the body.
template <class Stream>
asio::awaitable<std::expected<Hop, FetchError>> exchange(Stream& stream, beast::flat_buffer& buf,
                                                         http::request<http::empty_body>& req) {
  auto [wec, wn] = co_await http::async_write(stream, req, use_tuple);
  if (wec) co_return std::unexpected(err(FetchError::Kind::Network, wec.message()));
  http::response_parser<http::string_body> parser;
  // Set before the header read, so that a declared length over the limit fails there, before any
  // body is fetched. A body without a declared length is caught by the same error in the later
  // read.
  parser.body_limit(kManifestLimit);
  auto [hec, hn] = co_await http::async_read_header(stream, buf, parser, use_tuple);
  if (hec == http::error::body_limit)
    co_return std::unexpected(err(FetchError::Kind::TooLarge, "manifest larger than 1 MiB"));
  if (hec) co_return std::unexpected(err(FetchError::Kind::Network, hec.message()));
  Hop hop;
  hop.status = parser.get().result_int();
  if (is_redirect(hop.status)) {
    auto loc = parser.get().find(http::field::location);
    // A missing Location leaves the string empty, which resolve_location turns into an error.
    if (loc != parser.get().end()) hop.location = std::string(loc->value());
    co_return hop;
  }
  if (hop.status < 200 || hop.status > 299) co_return hop;
  // The same parser goes on from the finished header to the body; a new one would expect a status
  // line again.
  auto [bec, bn] = co_await http::async_read(stream, buf, parser, use_tuple);
  if (bec == http::error::body_limit)
    co_return std::unexpected(err(FetchError::Kind::TooLarge, "manifest larger than 1 MiB"));
  if (bec) co_return std::unexpected(err(FetchError::Kind::Network, bec.message()));
  hop.body = std::move(parser.get().body());
  co_return hop;
}

// Makes one connection, direct or through the proxy, and sends one request. The reference
// parameters must outlive the coroutine, which holds because fetch_all owns them and awaits it at
// once.
asio::awaitable<std::expected<Hop, FetchError>> one_hop(const Url& url, const std::optional<Url>& proxy,
                                                        ssl::context* tls, Clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  // With a proxy, only the proxy's name is looked up here; the target's name is passed on to the
  // proxy.
  const Url& peer = proxy ? *proxy : url;
  tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(peer.host, std::to_string(peer.port), use_tuple);
  if (rec) co_return std::unexpected(err(FetchError::Kind::Network, rec.message()));
  beast::tcp_stream stream(ex);
  // A fixed point in time, not a span per step: a slow connect leaves less for the rest, and later
  // hops get no fresh allowance.
  stream.expires_at(deadline);
  auto [cec, ep] = co_await stream.async_connect(results, use_tuple);
  if (cec) co_return std::unexpected(err(FetchError::Kind::Network, cec.message()));
  beast::flat_buffer buf;

  http::request<http::empty_body> req{http::verb::get, url.target, 11};
  // The Host header leaves out a default port: https on 443 sends the bare host, https on 8443
  // includes the port.
  const bool plain_default = url.port == default_port(url.scheme);
  const std::string host_header =
      plain_default ? util::url_host(url.host) : url.authority();
  req.set(http::field::host, host_header);
  req.set(http::field::accept, "*/*");

  if (url.scheme == "http") {
    // A proxy needs the whole URL in the request line of a plain http request, because no tunnel
    // tells it the target.
    if (proxy) req.target("http://" + host_header + url.target);
    co_return co_await exchange(stream, buf, req);
  }

  if (proxy) {
    // CONNECT must name a port even when it is the default, so authority() is used here and not
    // the shortened host_header.
    http::request<http::empty_body> connect{http::verb::connect, url.authority(), 11};
    connect.set(http::field::host, url.authority());
    auto [wec, wn] = co_await http::async_write(stream, connect, use_tuple);
    if (wec) co_return std::unexpected(err(FetchError::Kind::Proxy, wec.message()));
    http::response_parser<http::empty_body> reply;
    reply.skip(true);  // a CONNECT reply has no body: the tunnel follows
    auto [hec, hn] = co_await http::async_read_header(stream, buf, reply, use_tuple);
    if (hec) co_return std::unexpected(err(FetchError::Kind::Proxy, hec.message()));
    // Integer division accepts any 2xx reply: 200 / 100 is 2, while 407 / 100 is 4 and is refused.
    if (reply.get().result_int() / 100 != 2)
      co_return std::unexpected(err(FetchError::Kind::Proxy, "proxy refused CONNECT with " +
                                                                 std::to_string(reply.get().result_int())));
  }
  beast::ssl_stream<beast::tcp_stream> tls_stream(std::move(stream), *tls);
  // The name pinned is that of the target, also behind a proxy, since the TLS session runs through
  // the tunnel to the target.
  if (!pin_host(tls_stream.native_handle(), url.host))
    co_return std::unexpected(err(FetchError::Kind::Tls, "cannot set the expected host name"));
  auto [tec] = co_await tls_stream.async_handshake(ssl::stream_base::client, use_tuple);
  if (tec) co_return std::unexpected(err(FetchError::Kind::Tls, tec.message()));
  // Bytes read before the handshake belong to the proxy's reply only.
  buf.clear();
  co_return co_await exchange(tls_stream, buf, req);
}

// Takes its text and options by value, so they live in the coroutine's frame for as long as it is
// suspended.
asio::awaitable<std::expected<UpdateManifest, FetchError>> fetch_all(std::string text, FetchOptions opts,
                                                                     Clock::time_point deadline) {
  auto url = parse_url(text);
  if (!url) co_return std::unexpected(url.error());
  auto tls = make_tls_context(opts);
  if (!tls) co_return std::unexpected(tls.error());
  for (int redirects = 0;; ++redirects) {
    // Chosen anew for each hop, because a redirect can change the scheme or lead to a host listed
    // in NO_PROXY.
    auto proxy = proxy_for(*url, opts.env);
    if (!proxy) co_return std::unexpected(proxy.error());
    auto hop = co_await one_hop(*url, *proxy, tls->get(), deadline);
    if (!hop) co_return std::unexpected(hop.error());
    if (is_redirect(hop->status)) {
      // The count starts at zero and is tested before following, so exactly kMaxRedirects
      // redirects are followed and the next one fails.
      if (redirects == kMaxRedirects) co_return std::unexpected(err(FetchError::Kind::Redirects, "too many redirects"));
      auto next = resolve_location(*url, hop->location);
      if (!next) co_return std::unexpected(next.error());
      // Compared hop by hop: http may move up to https, but once a hop used https no later one can
      // go back to http.
      if (url->scheme == "https" && next->scheme == "http")
        co_return std::unexpected(err(FetchError::Kind::Redirects, "redirect from https to http"));
      url = std::move(next);
      continue;
    }
    // Redirects have left the loop body by now, so this catches the remaining codes, whose bodies
    // were not read.
    if (hop->status < 200 || hop->status > 299)
      co_return std::unexpected(err(FetchError::Kind::Status, "HTTP " + std::to_string(hop->status)));
    auto manifest = json::parse<UpdateManifest>(hop->body);
    if (!manifest) co_return std::unexpected(err(FetchError::Kind::Body, manifest.error().to_string()));
    co_return std::move(*manifest);
  }
}

}  // namespace

std::string FetchError::message() const { return "update fetch: " + text; }

std::string Url::authority() const {
  return util::host_port(host, port);
}

// Splits off the scheme, then the fragment, then authority and path, and checks each piece. Used
// for the first URL, absolute redirects and proxy settings alike, so a rule changed here changes
// all three.
std::expected<Url, FetchError> parse_url(std::string_view text) {
  auto scheme = scheme_of(text);
  if (!scheme || (*scheme != "http" && *scheme != "https"))
    return std::unexpected(err(FetchError::Kind::Url, "not an absolute http or https URL"));
  Url u;
  u.scheme = *scheme;
  std::string_view rest = text.substr(text.find("://") + 3);
  // The fragment goes first, so a "/" or "?" inside it cannot be taken for the start of the path.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  const auto end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  std::string_view target = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  if (authority.find('@') != std::string_view::npos)
    return std::unexpected(err(FetchError::Kind::Url, "credentials in the URL are not sent"));
  std::string_view port_text;
  // Brackets are dropped from the stored host: "[::1]:8443" gives host "::1" and port 8443. Only a
  // port may follow the closing bracket.
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected(err(FetchError::Kind::Url, "unclosed IPv6 literal"));
    u.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::unexpected(err(FetchError::Kind::Url, "bad authority"));
      port_text = after.substr(1);
    }
  } else {
    // The first colon ends the host, so IPv6 without brackets fails: "::1" leaves an empty host,
    // and "fe80::1" leaves the port text ":1".
    auto colon = authority.find(':');
    u.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
  }
  if (u.host.empty()) return std::unexpected(err(FetchError::Kind::Url, "no host"));
  // The cast matters where char is signed: bytes from 0x80 up would be negative and count as
  // control characters. Refusing "%" also excludes IPv6 zone suffixes.
  for (char c : u.host)
    if (static_cast<unsigned char>(c) <= 0x20 || c == '/' || c == '\\' || c == '%')
      return std::unexpected(err(FetchError::Kind::Url, "bad host"));
  u.host = util::to_lower_ascii(u.host);
  // "host:" with nothing after the colon gets the default port too, just like "host".
  if (port_text.empty()) {
    u.port = default_port(u.scheme);
  } else {
    auto p = parse_port(port_text);
    if (!p) return std::unexpected(err(FetchError::Kind::Url, "bad port"));
    u.port = *p;
  }
  u.target = target.empty() || target.front() == '?' ? "/" + std::string(target) : std::string(target);
  // A space or line break here would split the request line the target is written into.
  for (char c : u.target)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
      return std::unexpected(err(FetchError::Kind::Url, "bad path"));
  return u;
}

// Tries the forms from most to least complete: full URL, "//host/path" with the base's scheme,
// absolute path, relative path. The last two keep the base's host and port.
std::expected<Url, FetchError> resolve_location(const Url& base, std::string_view location) {
  location = util::trim(location);
  if (location.empty()) return std::unexpected(err(FetchError::Kind::Redirects, "redirect without location"));
  if (scheme_of(location)) return parse_url(location);
  if (location.starts_with("//")) return parse_url(base.scheme + ":" + std::string(location));
  if (auto hash = location.find('#'); hash != std::string_view::npos) location = location.substr(0, hash);
  Url u = base;
  if (location.starts_with("/")) {
    u.target = std::string(location);
  } else {
    // The query goes first, since it may contain "/" itself. Then everything after the last "/" is
    // cut: base "/a/b?q=1" with location "c" gives "/a/" and so "/a/c".
    std::string path = base.target.substr(0, base.target.find('?'));
    path = path.substr(0, path.rfind('/') + 1);
    u.target = path + std::string(location);
  }
  // Needed for the path forms, which do not pass through parse_url and its own check.
  for (char c : u.target)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
      return std::unexpected(err(FetchError::Kind::Url, "bad path"));
  return u;
}

// Each entry is tried as "*", then as a network, an address and last a domain. An entry that
// cannot be read is passed over and does not end the search.
bool no_proxy_matches(std::string_view host_in, std::string_view no_proxy) {
  const std::string host = util::to_lower_ascii(host_in);
  error_code hec;
  // hec records whether the host is an address at all; host_ip may be used only when it is clear.
  const auto host_ip = asio::ip::make_address(host, hec);
  std::string_view rest = no_proxy;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    std::string entry = util::to_lower_ascii(util::trim(rest.substr(0, comma)));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.starts_with("[")) {
      // Keeps what stands between the brackets, so "[::1]:8080" is compared as "::1" and its port
      // is ignored.
      auto close = entry.find(']');
      entry = entry.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    }
    if (auto slash = entry.find('/'); slash != std::string::npos) {
      if (hec) continue;
      error_code ec;
      if (host_ip.is_v4()) {
        auto net = asio::ip::make_network_v4(entry, ec);
        if (!ec && (net.network() == asio::ip::make_network_v4(host_ip.to_v4(), net.prefix_length()).network()))
          return true;
      } else {
        auto net = asio::ip::make_network_v6(entry, ec);
        if (!ec && (net.network() == asio::ip::make_network_v6(host_ip.to_v6(), net.prefix_length()).network()))
          return true;
      }
      continue;
    }
    error_code eec;
    const auto entry_ip = asio::ip::make_address(entry, eec);
    if (!eec) {
      // Addresses are compared by value, so different spellings of one IPv6 address match. An
      // address entry is never tried as a domain suffix.
      if (!hec && entry_ip == host_ip) return true;
      continue;
    }
    // A domain, with any ":port" left off.
    if (auto colon = entry.find(':'); colon != std::string::npos) entry.resize(colon);
    // ".example.com" and "example.com" therefore mean the same: the domain itself and its
    // subdomains.
    if (entry.starts_with(".")) entry.erase(0, 1);
    if (entry.empty()) continue;
    // The character before the suffix must be a dot: in "api.example.com" index 15 - 11 - 1 = 3 is
    // one, in "badexample.com" index 14 - 11 - 1 = 2 is "d", so that host does not match.
    if (host == entry || (host.size() > entry.size() && host.ends_with(entry) &&
                          host[host.size() - entry.size() - 1] == '.'))
      return true;
  }
  return false;
}

// An empty optional means a direct connection; an error means a proxy is configured but cannot be
// used, and the fetch then stops instead of going direct.
std::expected<std::optional<Url>, FetchError> proxy_for(
    const Url& url, const std::function<std::optional<std::string>(std::string_view)>& env_fn) {
  std::function<std::optional<std::string>(std::string_view)> env = env_fn;
  if (!env) {
    env = [](std::string_view name) -> std::optional<std::string> {
      const char* v = std::getenv(std::string(name).c_str());
      if (!v) return std::nullopt;
      return std::string(v);
    };
  }
  std::optional<std::string> chosen;
  if (url.scheme == "https") {
    chosen = env_value(env, "HTTPS_PROXY");
    if (!chosen) chosen = env_value(env, "https_proxy");
  } else if (!env("REQUEST_METHOD")) {
    chosen = env_value(env, "HTTP_PROXY");
    if (!chosen) chosen = env_value(env, "http_proxy");
  }
  if (!chosen) chosen = env_value(env, "ALL_PROXY");
  if (!chosen) chosen = env_value(env, "all_proxy");
  if (!chosen) return std::optional<Url>{};
  auto no_proxy = env_value(env, "NO_PROXY");
  if (!no_proxy) no_proxy = env_value(env, "no_proxy");
  // Tested before the proxy text is parsed, so a bad proxy setting does no harm to hosts that are
  // exempt from it.
  if (no_proxy && no_proxy_matches(url.host, *no_proxy)) return std::optional<Url>{};
  std::string text = *chosen;
  auto scheme = scheme_of(text);
  // "proxy.local:3128" has no scheme and is read as http. The proxy itself is reached over plain
  // TCP, so any other scheme is refused.
  if (!scheme) {
    text = "http://" + text;
  } else if (*scheme != "http") {
    return std::unexpected(err(FetchError::Kind::Proxy, "unsupported proxy scheme " + *scheme));
  }
  auto proxy = parse_url(text);
  if (!proxy) return std::unexpected(err(FetchError::Kind::Proxy, "bad proxy URL: " + proxy.error().text));
  return std::optional<Url>(std::move(*proxy));
}

std::string_view builtin_roots() { return {kBuiltinRootsPem, kBuiltinRootsPemSize}; }

asio::awaitable<std::expected<UpdateManifest, FetchError>> fetch(std::string url, FetchOptions opts) {
  auto ex = co_await asio::this_coro::executor;
  // Read before opts is moved into fetch_all below. The same instant goes to the timer and to the
  // streams.
  const auto deadline = Clock::now() + opts.deadline;
  asio::steady_timer timer(ex, deadline);
  std::string failure;
  try {
    // Whichever side finishes first cancels the other; index 0 is the fetch, index 1 the timer.
    auto raced = co_await (fetch_all(std::move(url), std::move(opts), deadline) || timer.async_wait(use_tuple));
    if (raced.index() == 1) co_return std::unexpected(err(FetchError::Kind::Timeout, "deadline passed"));
    co_return std::move(std::get<0>(raced));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return std::unexpected(err(FetchError::Kind::Network, failure));
}

}  // namespace vestrel::update
