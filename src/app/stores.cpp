// The parts of store opening that do not depend on the store's type.
#include "app/stores.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "util/quoted.hpp"
#include "util/store_faults.hpp"

namespace vestrel {

namespace fs = std::filesystem;

void keep_unreadable(const fs::path& path, const std::string& error, const LoadRule& rule) {
  std::error_code ec;
  fs::path aside;
  if (rule.unreadable == Unreadable::MoveAside) {
    // Each start that finds the file unreadable keeps its own copy: an older one is never lost.
    aside = util::free_aside_path(path);
    fs::rename(path, aside, ec);
  } else if (auto copy = util::keep_copy(path, util::CopyKind::Corrupt)) {
    aside = std::move(*copy);
  } else {
    // A folder standing at the path cannot be copied; it is left where it is.
    ec.assign(copy.error(), std::generic_category());
  }
  // `preserved` names a copy only when there is one: an operator who finds no file there would
  // otherwise believe the content kept.
  if (rule.failed) {
    if (ec) {
      log::write(rule.level, "vestrel", rule.failed,
                 {{"error", error + "; not kept aside: " + util::os_error_text(ec.value())}, {"path", path}});
    } else {
      log::write(rule.level, "vestrel", rule.failed, {{"error", error}, {"path", path}, {"preserved", aside}});
    }
  }
  util::note_store_fault({.store = rule.store,
                          .path = path.string(),
                          .set_aside = true,
                          .kept = ec ? std::string() : aside.string(),
                          .error = error});
}

void keep_refused(const fs::path& path, const std::vector<json::Refused>& refused, const LoadRule& rule) {
  auto copy = util::keep_copy(path, util::CopyKind::Refused);
  const std::string kept = copy ? copy->string() : "not kept: " + util::os_error_text(copy.error());
  for (const auto& r : refused) {
    // A list's item is named by itself; its position follows, as the reason's path gives it.
    if (r.name != r.entry) {
      log::warn("vestrel", "store entry refused; the rest of the store loaded",
                {{"store", rule.store}, {"entry", util::quoted(r.name)}, {"at", r.entry}, {"reason", r.reason}, {"kept", kept}});
    } else {
      log::warn("vestrel", "store entry refused; the rest of the store loaded",
                {{"store", rule.store}, {"entry", r.entry}, {"reason", r.reason}, {"kept", kept}});
    }
  }
  util::note_store_fault({.store = rule.store,
                          .path = path.string(),
                          .refused = refused.size(),
                          .kept = copy ? copy->string() : std::string(),
                          .entries = util::fault_entries(refused)});
}

bool note_dangling_link(const fs::path& path, const LoadRule& rule) {
  auto target = util::dangling_link(path);
  if (!target) return false;
  log::warn("vestrel", "store file is a symbolic link that leads nowhere; the store starts as without its file",
            {{"store", rule.store}, {"path", path}, {"target", *target}});
  util::note_store_fault(
      {.store = rule.store, .path = path.string(), .error = "symbolic link to a missing file: " + *target});
  return true;
}

namespace {

// The process id that the holder of a lock file wrote into it, or empty.
std::string holder_of(int fd) {
  char buf[32] = {};
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return {};
  std::string pid(buf, static_cast<std::size_t>(n));
  while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
  for (char c : pid)
    if (c < '0' || c > '9') return {};
  return pid;
}

}  // namespace

std::expected<void, StoreLockFailure> lock_store_folders(const Config& config) {
  std::vector<fs::path> folders;
  for (const auto& p : {config.settings_path, config.access_state_path, config.nicknames_path, config.salvos_path,
                        config.source_slots_path, config.destinations_path, config.amplifiers_path, config.failovers_path,
                        config.failover_config_path, config.users_file}) {
    if (!p) continue;
    folders.push_back(p->parent_path().empty() ? fs::path(".") : p->parent_path());
  }
  if (config.config_dir) folders.push_back(*config.config_dir);

  // Held until the process ends: the kernel lets go of them however it ends. One folder
  // named by two paths is locked once (a second lock of this process on it would fail).
  struct Held {
    dev_t dev;
    ino_t ino;
  };
  static std::vector<Held> held;
  for (const auto& folder : folders) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    const fs::path file = folder / kStoreLockFile;
    // Non-blocking: whatever stands at the name, opening it never waits.
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
    int err = fd < 0 ? errno : 0;
    const bool writable = fd >= 0;
    if (fd < 0 && (err == EACCES || err == EROFS || err == EISDIR)) {
      // A lock file another process made can be locked for reading too.
      fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
      if (fd < 0 && errno != ENOENT) err = errno;
    }
    if (fd < 0) {
      if (err == EACCES || err == EROFS) {
        log::debug("vestrel", "store folder not locked", {{"dir", folder}, {"error", util::os_error_text(err)}});
      } else {
        log::warn("vestrel", "store folder not locked", {{"dir", folder}, {"error", util::os_error_text(err)}});
      }
      continue;
    }
    struct stat st {};
    if (::fstat(fd, &st) == 0 &&
        std::any_of(held.begin(), held.end(), [&](const Held& h) { return h.dev == st.st_dev && h.ino == st.st_ino; })) {
      ::close(fd);
      continue;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int lock_err = errno;
      if (lock_err == EWOULDBLOCK) {
        const std::string pid = holder_of(fd);
        ::close(fd);
        return std::unexpected(StoreLockFailure{
            folder, "store folder in use by another vestrel process" + (pid.empty() ? std::string() : " (pid " + pid + ")")});
      }
      ::close(fd);
      log::warn("vestrel", "store folder not locked", {{"dir", folder}, {"error", util::os_error_text(lock_err)}});
      continue;
    }
    if (writable && S_ISREG(st.st_mode) && ::ftruncate(fd, 0) == 0) {
      (void)util::write_all(fd, std::to_string(::getpid()) + "\n");
    }
    held.push_back({st.st_dev, st.st_ino});
  }
  return {};
}

void log_write_back_failure(const char* failed, const std::string& error, const fs::path& path) {
  log::error("vestrel", failed, {{"error", error}, {"path", path}});
}

}  // namespace vestrel
