// Store saves of the endpoints: off the I/O threads, one at a time per store, the latest
// change last on disk.
#pragma once
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "util/async_mutex.hpp"
#include "util/locked.hpp"
#include "util/offload.hpp"

namespace vestrel::api {

// What a save reports: nothing, or the text of the save's error (already logged).
using Saved = std::expected<void, std::string>;

void log_save_failure(std::string_view failure, const std::string& error, const std::filesystem::path& path);

// Saves of one store take their turns here, in arrival order.
template <class Store>
util::AsyncMutex& save_turns() {
  static util::AsyncMutex turns;
  return turns;
}

// Writes a store to its file when `path` is set. The copy is taken when the save's turn has
// come and written on the offload pool, so the file ends with the latest change and no I/O
// thread waits for the disk. A failure is logged at ERROR with `failure` as the message and
// the fields `error` and `path`. The save-and-announce routines of every endpoint group go
// through here.
template <class Store>
boost::asio::awaitable<Saved> save_store(const util::RwLocked<Store>& store, std::optional<std::filesystem::path> path,
                                         std::string_view failure) {
  if (!path) co_return Saved{};
  auto turn = co_await save_turns<Store>().lock();
  auto saved = co_await util::offload([&] { return store.snapshot().save(*path); });
  if (saved) co_return Saved{};
  log_save_failure(failure, saved.error().message(), *path);
  co_return std::unexpected(saved.error().message());
}

}  // namespace vestrel::api
