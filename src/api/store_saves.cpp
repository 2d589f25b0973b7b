// The failure line of an endpoint's store save.
#include "api/store_saves.hpp"

#include "util/log.hpp"

namespace vestrel::api {

void log_save_failure(std::string_view failure, const std::string& error, const std::filesystem::path& path) {
  log::error("vestrel::api", failure, {{"error", error}, {"path", path}});
}

}  // namespace vestrel::api
