// Opening the stores at start-up: each comes from its file, a seed from the environment or
// empty; a file that cannot be read is kept aside or left in place, never silently lost; and
// the store is written back once and shared behind its lock.
#pragma once
#include <filesystem>
#include <functional>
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
#include "util/store_faults.hpp"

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
  const char* failed;  // its message, or nullptr where the loader says it itself
  Unreadable unreadable;
};

// Puts an unreadable file aside as `rule` says and logs the failure line (with `path`, and
// `preserved` only when a copy was made). A file copied aside that an earlier start kept
// already, byte for byte, is not copied again.
void keep_unreadable(const std::filesystem::path& path, const std::string& error, const LoadRule& rule);

// A file that loaded with entries left out (a text over the length limit, from a build that
// took longer ones, a text the API refuses, or an entry the store cannot take): the whole file is copied beside it
// ("vestrel-salvos.json" to "vestrel-salvos.refused", or ".refused.N" when taken; not again
// when such a copy holds the same bytes) before the write-back drops those entries, and each
// entry gets a WARN naming the store, the entry (by its name), the reason and the copy.
void keep_refused(const std::filesystem::path& path, const std::vector<json::Refused>& refused, const LoadRule& rule);

// A store path where a symbolic link leads nowhere: the store starts as without a file, and a
// WARN and a fault say so. True when it is such a link.
bool note_dangling_link(const std::filesystem::path& path, const LoadRule& rule);

// The store from its file when it is present and loads, else `fallback()`. `load` takes the
// path and the list where it notes the entries it leaves out.
template <class Store, class Load, class Fallback>
Store load_store(const std::optional<std::filesystem::path>& path, Load&& load, Fallback&& fallback,
                 const LoadRule& rule) {
  if (!path) return fallback();
  auto loaded = [&]() -> Store {
    if (!util::is_present(*path)) {
      note_dangling_link(*path, rule);
      return fallback();
    }
    std::vector<json::Refused> refused;
    auto from_file = load(*path, &refused);
    if (from_file) {
      if (rule.loaded) log::info("vestrel", rule.loaded, {{"path", *path}});
      if (!refused.empty()) keep_refused(*path, refused, rule);
      return std::move(*from_file);
    }
    keep_unreadable(*path, from_file.error().message(), rule);
    return fallback();
  }();
  util::note_kept_copies(*path, rule.store, [&](const std::filesystem::path& copy, std::vector<json::Refused>* refused) {
    auto read = load(copy, refused);
    return read ? std::nullopt : std::optional<std::string>(read.error().message());
  });
  return loaded;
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
