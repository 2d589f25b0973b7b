// The failure line of an endpoint's store save.
#include "api/store_saves.hpp"

#include "api/http/errors.hpp"
#include "util/log.hpp"

namespace vestrel::api {

void log_save_failure(std::string_view failure, const std::string& error, const std::filesystem::path& path) {
  log::error("vestrel::api", failure, {{"error", error}, {"path", path}});
}

Response saved_reply(const Saved& saved, Response done) {
  if (saved) return done;
  return error_reply(500, "applied but not saved: " + saved.error());
}

}  // namespace vestrel::api
