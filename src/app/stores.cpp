// The parts of store opening that do not depend on the store's type.
#include "app/stores.hpp"

namespace vestrel {

namespace fs = std::filesystem;

void keep_unreadable(const fs::path& path, const std::string& error, const LoadRule& rule) {
  // Each start that finds the file unreadable keeps its own copy: an older one is never lost.
  fs::path aside = util::free_aside_path(path);
  std::error_code ec;
  if (rule.unreadable == Unreadable::MoveAside) {
    fs::rename(path, aside, ec);
  } else {
    // A folder standing at the path cannot be copied; it is left where it is.
    fs::copy_file(path, aside, fs::copy_options::none, ec);
  }
  // `preserved` names a copy only when there is one: an operator who finds no file there would
  // otherwise believe the content kept.
  if (ec) {
    log::write(rule.level, "vestrel", rule.failed, {{"error", error + "; not kept aside: " + util::os_error_text(ec.value())}});
  } else {
    log::write(rule.level, "vestrel", rule.failed, {{"error", error}, {"preserved", aside}});
  }
}

void log_write_back_failure(const char* failed, const std::string& error, const fs::path& path) {
  log::error("vestrel", failed, {{"error", error}, {"path", path}});
}

}  // namespace vestrel
