// Opening the stores at start-up: each comes from its file, a seed from the environment or
// empty; a file that cannot be read is kept aside or left in place, never silently lost; and
// the store is written back once and shared behind its lock.
#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/state.hpp"
#include "config/config.hpp"
#include "util/atomic_file.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/locked.hpp"

namespace vestrel {

// The file in each store folder whose exclusive lock a running server holds.
inline constexpr const char* kStoreLockFile = "vestrel.lock";

struct StoreLockFailure {
  std::filesystem::path folder;
  std::string error;
};

// Takes the exclusive lock of every folder that holds a store or the NDI configuration file,
// for the life of the process; fails when another process holds one. A folder where no lock
// file can be made is left unlocked with a WARN (a read-only one quietly: nobody can write
// a store there).
std::expected<void, StoreLockFailure> lock_store_folders(const Config& config);

// What becomes of a store file that exists but cannot be loaded.
enum class Unreadable {
  MoveAside,  // renamed to the aside path: the store written back at start-up replaces nothing
  CopyAside,  // copied there and left in place: the write-back replaces it, the copy keeps it
};

// The lines and the aside rule of one store's loading.
struct LoadRule {
  const char* store;   // the store's name in the lines about its entries and in /healthz
  const char* loaded;  // INFO with `path` on success, or nullptr
  log::Level level;    // of the line on an unreadable file
  const char* failed;  // its message
  Unreadable unreadable;
};

// Puts an unreadable file aside as `rule` says and logs the failure line (with `path`, and
// `preserved` only when a copy was made).
void keep_unreadable(const std::filesystem::path& path, const std::string& error, const LoadRule& rule);

// A file that loaded with entries left out (a text over the length limit, from a build that
// took longer ones): the whole file is copied beside it ("<name>.refused", or ".refused.N"
// when taken) before the write-back drops those entries, and each entry gets a WARN naming the
// store, the entry, the reason and the copy.
void keep_refused(const std::filesystem::path& path, const std::vector<json::Refused>& refused, const LoadRule& rule);

// The store from its file when it is present and loads, else `fallback()`. `load` takes the
// path and the list where it notes the entries it leaves out.
template <class Store, class Load, class Fallback>
Store load_store(const std::optional<std::filesystem::path>& path, Load&& load, Fallback&& fallback,
                 const LoadRule& rule) {
  if (!path || !util::is_present(*path)) return fallback();
  std::vector<json::Refused> refused;
  auto loaded = load(*path, &refused);
  if (loaded) {
    if (rule.loaded) log::info("vestrel", rule.loaded, {{"path", *path}});
    if (!refused.empty()) keep_refused(*path, refused, rule);
    return std::move(*loaded);
  }
  keep_unreadable(*path, loaded.error().message(), rule);
  return fallback();
}

// Writes a store back to `path` when it is set; a failure is logged at ERROR as `failed` with
// `error` and `path`, and start-up goes on with the store in memory.
void log_write_back_failure(const char* failed, const std::string& error, const std::filesystem::path& path);
template <class Store>
void write_back(const Store& store, const std::optional<std::filesystem::path>& path, const char* failed) {
  if (!path) return;
  if (auto st = store.save(*path); !st) log_write_back_failure(failed, st.error().message(), *path);
}

struct Unchanged {
  template <class Store>
  void operator()(Store&) const {}
};

// One store as loaded or seeded (by its function in app/startup.hpp), changed by `adjust`
// before it is written back to `path`, then shared behind its own lock.
template <class Store, class Adjust = Unchanged>
Shared<Store> open_store(Store store, const std::optional<std::filesystem::path>& path, const char* failed,
                         Adjust&& adjust = {}) {
  adjust(store);
  write_back(store, path, failed);
  return std::make_shared<util::RwLocked<Store>>(std::move(store));
}

}  // namespace vestrel
