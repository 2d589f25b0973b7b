// Static web files.
#include "api/http/static_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "api/log_target.hpp"
#include "util/log.hpp"
#include "util/atomic_file.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace vestrel::api {

namespace {

// Answers GET and HEAD requests with files below a root folder. serve wraps serve_inner, which
// builds the file path component by component, opens the file, weighs the date conditions and then
// the range, and replies with a FileSource that reads the file piece by piece as the body is
// pulled. The open descriptor is a plain int until a FileSource owns it, so the exits in between
// close it by hand. http_date and parse_http_date turn whole seconds into HTTP date text and back,
// sharing one month table. The day names start at Sunday to match tm_wday.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

Response with_no_cache(Response r) {
  r.headers.set("cache-control", "no-cache");
  return r;
}

// Owns fd from construction and closes it in the destructor. Copying is deleted because a second
// copy would close the same number again, perhaps after it had been reused for another file.
class FileSource final : public BodySource {
 public:
  FileSource(int fd, std::uint64_t offset, std::uint64_t length, std::filesystem::path path)
      : fd_(fd), offset_(offset), left_(length), total_(length), path_(std::move(path)) {}
  ~FileSource() override { ::close(fd_); }
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  // The length planned at construction: it does not go down with left_, nor when the file turns
  // out shorter.
  std::optional<std::uint64_t> size() const override { return total_; }
  bool endless() const override { return false; }

  boost::asio::awaitable<std::optional<std::string_view>> next() override {
    if (left_ == 0) co_return std::nullopt;
    // Allocated on the first pull, so a source whose body is not read costs no buffer.
    if (!buf_) buf_ = std::make_unique<char[]>(kFileChunk);
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left_, kFileChunk));
    ssize_t n;
    do {
      // pread takes the position as an argument, so a range needs no seek first. A call
      // interrupted by a signal is simply repeated.
      n = ::pread(fd_, buf_.get(), want, static_cast<off_t>(offset_));
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      // The file shrank or failed under us: the server sees the short body and closes.
      if (n < 0)
        log::error(kTarget, "static file read failed",
                   {{"path", path_.string()}, {"error", util::os_error_text(errno)}});
      left_ = 0;
      co_return std::nullopt;
    }
    offset_ += static_cast<std::uint64_t>(n);
    left_ -= static_cast<std::uint64_t>(n);
    // The view points into buf_, which the next call overwrites, so the caller must be done with
    // it by then.
    co_return std::string_view(buf_.get(), static_cast<std::size_t>(n));
  }

 private:
  int fd_;
  std::uint64_t offset_;
  std::uint64_t left_;
  std::uint64_t total_;
  std::filesystem::path path_;
  std::unique_ptr<char[]> buf_;
};

// Both ends are inclusive, as in the header. parse_range only hands out ranges with first <= last
// < size.
struct ByteRange {
  std::uint64_t first;
  std::uint64_t last;
};

enum class RangeFault { Unsatisfiable, Multipart };

// One "bytes=" range; several ranges or any range that does not fit the file are faults.
std::expected<ByteRange, RangeFault> parse_range(std::string_view value, std::uint64_t size) {
  auto eq = value.find('=');
  if (eq == std::string_view::npos) return std::unexpected(RangeFault::Unsatisfiable);
  if (util::to_lower_ascii(util::trim_ascii(value.substr(0, eq))) != "bytes")
    return std::unexpected(RangeFault::Unsatisfiable);
  std::string_view specs = value.substr(eq + 1);
  std::vector<ByteRange> ranges;
  // Each spec is checked before the ranges are counted, so one bad range decides the fault: for a
  // file of 100 bytes "0-9,200-" is Unsatisfiable, while "0-9,20-29" is Multipart.
  while (true) {
    auto comma = specs.find(',');
    std::string_view spec = util::trim_ascii(specs.substr(0, comma));
    auto dash = spec.find('-');
    if (dash == std::string_view::npos) return std::unexpected(RangeFault::Unsatisfiable);
    auto number = [](std::string_view t) -> std::optional<std::uint64_t> {
      // A number of at most 19 digits fits in 64 bits, so the sum below cannot wrap.
      if (t.empty() || t.size() > 19) return std::nullopt;
      std::uint64_t v = 0;
      for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
      }
      return v;
    };
    std::string_view a = spec.substr(0, dash), b = spec.substr(dash + 1);
    if (a.empty()) {
      auto n = number(b);
      if (!n || *n == 0 || size == 0) return std::unexpected(RangeFault::Unsatisfiable);
      // A suffix counts from the end: "-500" of 2000 bytes gives 1500 to 1999. One longer than the
      // file, such as "-5000", starts at 0 instead of wrapping below it.
      ranges.push_back({*n >= size ? 0 : size - *n, size - 1});
    } else {
      auto first = number(a);
      if (!first || *first >= size) return std::unexpected(RangeFault::Unsatisfiable);
      std::uint64_t last = size - 1;
      if (!b.empty()) {
        auto l = number(b);
        if (!l || *l < *first) return std::unexpected(RangeFault::Unsatisfiable);
        // An end past the file is cut to its last byte: "100-9999" of 2000 bytes becomes 100 to
        // 1999.
        last = std::min(*l, size - 1);
      }
      ranges.push_back({*first, last});
    }
    if (comma == std::string_view::npos) break;
    specs = specs.substr(comma + 1);
  }
  if (ranges.size() > 1) return std::unexpected(RangeFault::Multipart);
  return ranges.front();
}

// Errors that mean the name leads to no file to serve, answered with 404 and no log line. Others,
// such as EACCES or EMFILE, become a logged 500.
bool refused_name(int err) {
  return err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG || err == EISDIR || err == ELOOP || err == EINVAL ||
         err == EILSEQ;
}

}  // namespace

StaticFiles::StaticFiles(const std::filesystem::path& web_dir) {
  std::error_code ec;
  root_ = std::filesystem::absolute(web_dir, ec);
  if (ec) root_ = web_dir;
}

Response StaticFiles::serve(const Request& req) const { return with_no_cache(serve_inner(req)); }

Response StaticFiles::serve_inner(const Request& req) const {
  if (req.method != "GET" && req.method != "HEAD") {
    Response r = Response::empty(405);
    r.headers.set("allow", "GET,HEAD");
    return r;
  }

  std::string_view raw = req.path;
  while (!raw.empty() && raw.front() == '/') raw.remove_prefix(1);
  // Decoding comes before the split into components, so "%2e%2e" and "%2F" meet the checks below
  // in the form the file system would see.
  const std::string decoded = util::percent_decode(raw);
  if (!util::is_valid_utf8(decoded) || (!decoded.empty() && decoded.front() == '/')) return Response::empty(404);

  std::filesystem::path full = root_;
  std::string_view rest = decoded;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    // A NUL would end the name early in c_str(), and the file opened would not be the one named
    // here.
    if (part == ".." || part.find('\0') != std::string_view::npos) return Response::empty(404);
    full /= std::string(part);
  }

  if (req.path.ends_with('/')) {
    full /= "index.html";
  } else {
    // A folder asked for without its final slash is redirected, not served, since relative links
    // in its index page would otherwise resolve against the parent folder.
    struct stat st {};
    if (::stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      Response r = Response::empty(307);
      std::string location = req.path + "/";
      if (!req.query.empty()) location += "?" + req.query;
      r.headers.set("location", std::move(location));
      return r;
    }
  }

  // Non-blocking so that a FIFO in the folder cannot stall the connection; only regular files
  // are served.
  int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // Saved at once, because later calls may overwrite errno.
    const int err = errno;
    if (refused_name(err)) return Response::empty(404);
    log::error(kTarget, "static file open failed", {{"path", full.string()}, {"error", util::os_error_text(err)}});
    return Response::empty(500);
  }
  struct stat st {};
  // Asks the open descriptor, not the path, so type, size and time belong to the file that will be
  // read even if the path was replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Response::empty(404);
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::time_t mtime = st.st_mtim.tv_sec;
  const std::string last_modified = http_date(mtime);

  // Replies from here on go through this, so that 304, 412 and 416 carry the date as well as the
  // file itself does.
  auto finish = [&](Response r) {
    r.headers.set("last-modified", last_modified);
    return r;
  };
  if (auto h = req.headers.get("if-unmodified-since")) {
    if (auto t = parse_http_date(*h); t && mtime > *t) {
      ::close(fd);
      return finish(Response::empty(412));
    }
  }
  if (auto h = req.headers.get("if-modified-since")) {
    // Both sides are whole seconds, so a client that sends back the Last-Modified it was given
    // compares equal and gets 304. A date that does not parse is ignored.
    if (auto t = parse_http_date(*h); t && mtime <= *t) {
      ::close(fd);
      return finish(Response::empty(304));
    }
  }

  const std::string type(content_type_for(full));
  if (auto range = req.headers.get("range")) {
    auto parsed = parse_range(*range, size);
    if (!parsed) {
      ::close(fd);
      if (parsed.error() == RangeFault::Multipart) return finish(Response::text(416, "Cannot serve multipart range requests"));
      Response r = Response::empty(416);
      r.headers.set("content-range", fmt::format("bytes */{}", size));
      return finish(std::move(r));
    }
    // Inclusive ends need the extra one: 0 to 499 is 500 bytes.
    const std::uint64_t length = parsed->last - parsed->first + 1;
    // The FileSource owns fd from here, so the paths below must not close it.
    Response r = Response::streamed(206, type, std::make_shared<FileSource>(fd, parsed->first, length, full));
    r.headers.set("content-range", fmt::format("bytes {}-{}/{}", parsed->first, parsed->last, size));
    r.headers.set("accept-ranges", "bytes");
    return finish(std::move(r));
  }
  Response r = Response::streamed(200, type, std::make_shared<FileSource>(fd, 0, size, full));
  r.headers.set("accept-ranges", "bytes");
  return finish(std::move(r));
}

std::string http_date(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[static_cast<std::size_t>(tm.tm_wday)], tm.tm_mday,
                     kMonths[static_cast<std::size_t>(tm.tm_mon)], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<std::time_t> parse_http_date(std::string_view s) {
  auto digits = [](std::string_view t, std::size_t pos, std::size_t n) -> std::optional<int> {
    if (pos + n > t.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return std::nullopt;
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  auto month = [](std::string_view m) -> std::optional<int> {
    for (std::size_t i = 0; i < kMonths.size(); ++i)
      if (kMonths[i] == m) return static_cast<int>(i);
    return std::nullopt;
  };
  // "HH:MM:SS" at pos.
  auto clock = [&](std::string_view t, std::size_t pos, std::tm& tm) {
    auto h = digits(t, pos, 2), m = digits(t, pos + 3, 2), sec = digits(t, pos + 6, 2);
    // The separators are read only after digits() has found pos + 8 within the text, which keeps
    // these indexes in bounds.
    if (!h || !m || !sec || t[pos + 2] != ':' || t[pos + 5] != ':') return false;
    tm.tm_hour = *h;
    tm.tm_min = *m;
    tm.tm_sec = *sec;
    // Second 60 is let through for a leap second; timegm carries it into the next minute.
    return *h < 24 && *m < 60 && *sec < 61;
  };
  std::tm tm{};
  // The exact length makes the fixed positions below valid.
  if (s.size() == 29 && s[3] == ',' && s.substr(25) == " GMT") {
    // Sun, 06 Nov 1994 08:49:37 GMT
    auto d = digits(s, 5, 2), y = digits(s, 12, 4);
    auto m = month(s.substr(8, 3));
    if (!d || !y || !m || s[4] != ' ' || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' || !clock(s, 17, tm))
      return std::nullopt;
    tm.tm_mday = *d;
    tm.tm_mon = *m;
    tm.tm_year = *y - 1900;
  } else if (auto comma = s.find(','); comma != std::string_view::npos && comma >= 6 && s.ends_with(" GMT")) {
    // Sunday, 06-Nov-94 08:49:37 GMT
    bool known = false;
    // The weekday's length varies, so it is matched whole and the rest is then read at fixed
    // positions after the comma.
    for (auto day : kLongDays) known = known || s.substr(0, comma) == day;
    std::string_view r = s.substr(comma + 1);
    if (!known || r.size() != 23 || r[0] != ' ' || r[3] != '-' || r[7] != '-' || r[10] != ' ') return std::nullopt;
    auto d = digits(r, 1, 2), y = digits(r, 8, 2);
    auto m = month(r.substr(4, 3));
    if (!d || !y || !m || !clock(r, 11, tm)) return std::nullopt;
    tm.tm_mday = *d;
    tm.tm_mon = *m;
    // tm_year counts from 1900, and two-digit years below 70 belong to the 2000s: 94 stays 94 for
    // 1994, 24 becomes 124 for 2024.
    tm.tm_year = *y < 70 ? *y + 100 : *y;
  } else if (s.size() == 24) {
    // Sun Nov  6 08:49:37 1994
    auto m = month(s.substr(4, 3));
    // asctime pads a one-digit day with a space, so " 6" is read as one digit and "16" as two.
    auto d = s[8] == ' ' ? digits(s, 9, 1) : digits(s, 8, 2);
    auto y = digits(s, 20, 4);
    if (!m || !d || !y || s[3] != ' ' || s[7] != ' ' || s[10] != ' ' || s[19] != ' ' || !clock(s, 11, tm))
      return std::nullopt;
    tm.tm_mday = *d;
    tm.tm_mon = *m;
    tm.tm_year = *y - 1900;
  } else {
    return std::nullopt;
  }
  if (tm.tm_mday < 1 || tm.tm_mday > 31) return std::nullopt;
  // timegm reads the fields as UTC; mktime would shift the result by the machine's time zone.
  return ::timegm(&tm);
}

std::string_view content_type_for(const std::filesystem::path& file) {
  static const std::array<std::pair<std::string_view, std::string_view>, 30> kTypes = {{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "application/xml"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".wasm", "application/wasm"},
      {".pdf", "application/pdf"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
      {".mp3", "audio/mpeg"},
      {".wav", "audio/wav"},
      {".ogg", "audio/ogg"},
      {".csv", "text/csv; charset=utf-8"},
  }};
  // Lower-cased so that "LOGO.PNG" matches ".png". Only the last extension counts: "a.tar.gz"
  // looks up ".gz" and gets the fallback.
  const std::string ext = util::to_lower_ascii(file.extension().string());
  for (const auto& [e, type] : kTypes)
    if (e == ext) return type;
  return "application/octet-stream";
}

}  // namespace vestrel::api
