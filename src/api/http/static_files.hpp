// The static web files that answer every path no route matches: files of the web directory
// streamed from disk in 64 KiB pieces, with folders, conditional and single-range requests.
#pragma once
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "api/http/messages.hpp"

namespace vestrel::api {

inline constexpr std::size_t kFileChunk = 64 * 1024;

class StaticFiles {
 public:
  // A relative folder is taken relative to the working directory at the time of the call.
  explicit StaticFiles(const std::filesystem::path& web_dir);

  // Every reply, refusals included, carries "cache-control: no-cache". A path that leaves the
  // folder (a ".." component, a root, a NUL byte) or is not UTF-8 after percent-decoding is 404.
  Response serve(const Request& req) const;

  const std::filesystem::path& root() const { return root_; }

 private:
  Response serve_inner(const Request& req) const;
  std::filesystem::path root_;
};

// IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(std::time_t t);
// IMF-fixdate, the obsolete RFC 850 form and the asctime form.
std::optional<std::time_t> parse_http_date(std::string_view text);

// The content type for a file name, by its extension.
std::string_view content_type_for(const std::filesystem::path& file);

}  // namespace vestrel::api
