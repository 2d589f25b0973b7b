// The process-wide list of store faults found at start-up, and the copies that keep them.
#include "util/store_faults.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <mutex>
#include <system_error>

#include "util/atomic_file.hpp"
#include "util/json.hpp"

namespace vestrel::util {

namespace fs = std::filesystem;

namespace {

// Keeps the faults of the store files in one list for the whole process and manages the copies of
// damaged files beside each store. keep_copy puts a file's bytes aside, kept_copies finds such
// copies again by name, and note_kept_copies reads those not yet in the list and notes them as
// faults. It skips a copy whose path is already listed, so the faults of the current start have to
// be noted before it runs. The mutex guards the list alone and is not recursive, so files are read
// without holding it.
std::mutex faults_mutex;
std::vector<StoreFault> faults;

// The number after "<base>." in `name` (0 for the base itself), or none.
std::optional<std::uint64_t> copy_number(std::string_view name, std::string_view base) {
  // For the base "settings.corrupt", the name "settings.corrupt" gives 0 and "settings.corrupt.2"
  // gives 2, while "settings.corrupted", "settings.corrupt." and "settings.corrupt.0" give none.
  if (!name.starts_with(base)) return std::nullopt;
  name.remove_prefix(base.size());
  if (name.empty()) return 0;
  if (name.front() != '.' || name.size() == 1) return std::nullopt;
  name.remove_prefix(1);
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), n);
  if (ec != std::errc() || end != name.data() + name.size() || n == 0) return std::nullopt;
  return n;
}

}  // namespace

void note_store_fault(StoreFault fault) {
  std::lock_guard lock(faults_mutex);
  faults.push_back(std::move(fault));
}

std::vector<StoreFault> store_faults() {
  std::lock_guard lock(faults_mutex);
  return faults;
}

bool store_fault_keeps(std::string_view kept) {
  std::lock_guard lock(faults_mutex);
  return std::any_of(faults.begin(), faults.end(), [&](const StoreFault& f) { return f.kept == kept; });
}

std::string_view copy_extension(CopyKind kind) { return kind == CopyKind::Corrupt ? "corrupt" : "refused"; }

std::vector<KeptCopy> kept_copies(const fs::path& store) {
  struct Found {
    CopyKind kind;
    std::uint64_t n;
    fs::path path;
  };
  std::vector<Found> found;
  const fs::path dir = store.parent_path().empty() ? fs::path(".") : store.parent_path();
  // Indexed below by the value of CopyKind, so the order here must match the enum.
  const std::string bases[] = {with_extension(store, copy_extension(CopyKind::Corrupt)).filename().string(),
                               with_extension(store, copy_extension(CopyKind::Refused)).filename().string()};
  std::error_code ec;
  // An unreadable directory gives no copies, and an error midway ends the walk with those found so
  // far.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    for (CopyKind kind : {CopyKind::Corrupt, CopyKind::Refused}) {
      // Named as free_aside_path names it, so that a copy is known by one text.
      if (auto n = copy_number(name, bases[static_cast<int>(kind)])) found.push_back({kind, *n, store.parent_path() / name});
    }
  }
  // Comparing numbers puts ".10" after ".9", which sorting by name would not.
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    return a.kind != b.kind ? a.kind < b.kind : a.n < b.n;
  });
  std::vector<KeptCopy> out;
  out.reserve(found.size());
  for (auto& f : found) out.push_back({std::move(f.path), f.kind});
  return out;
}

std::expected<fs::path, int> keep_copy(const fs::path& path, CopyKind kind) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (!ec) {
    std::optional<std::string> text;
    for (const auto& c : kept_copies(path)) {
      if (c.kind != kind) continue;
      std::error_code size_ec;
      // Comparing sizes first spares reading copies that cannot match. A symbolic link is not
      // accepted as a kept copy, whatever it leads to.
      if (fs::is_symlink(fs::symlink_status(c.path, size_ec)) || fs::file_size(c.path, size_ec) != size || size_ec) continue;
      if (!text) {
        auto read = read_file(path);
        if (!read) break;
        text = std::move(*read);
      }
      if (auto other = read_file(c.path); other && *other == *text) return c.path;
    }
  }
  const fs::path copy = free_aside_path(path, copy_extension(kind));
  ec.clear();
  // With copy_options::none an existing target is an error, so a file that appeared under this
  // name meanwhile is not overwritten.
  fs::copy_file(path, copy, fs::copy_options::none, ec);
  if (ec) return std::unexpected(ec.value());
  return copy;
}

std::vector<std::string> fault_entries(const std::vector<json::Refused>& refused) {
  std::vector<std::string> out;
  for (const auto& r : refused) {
    if (out.size() == kMaxFaultEntries) break;
    out.push_back(r.name);
  }
  return out;
}

void note_kept_copies(const fs::path& path, std::string_view store, const CopyReader& read) {
  for (const auto& copy : kept_copies(path)) {
    if (store_fault_keeps(copy.path.string())) continue;
    StoreFault fault{.store = std::string(store), .path = path.string(), .kept = copy.path.string()};
    std::vector<json::Refused> refused;
    auto error = read(copy.path, &refused);
    // A corrupt copy counts as set aside even when it now reads without error; a refused one that
    // cannot be read carries only the error.
    if (copy.kind == CopyKind::Corrupt) {
      fault.set_aside = true;
      if (error) fault.error = std::move(*error);
    } else if (error) {
      fault.error = std::move(*error);
    } else {
      // The full count stands beside the capped names: 20 refused entries give a count of 20 and
      // 16 names.
      fault.refused = refused.size();
      fault.entries = fault_entries(refused);
    }
    note_store_fault(std::move(fault));
  }
}

std::vector<std::string> kept_positions(const std::vector<json::Refused>* refused, std::string_view list,
                                        std::size_t kept) {
  std::vector<std::uint64_t> gaps;
  if (refused) {
    for (const auto& r : *refused) {
      std::string_view at = r.entry;
      // With the list "routes", "routes[12]" gives 12, while "routes[1].x[2]" is passed over
      // because the number ends at the first closing bracket, not at the last.
      if (!at.starts_with(list) || !at.ends_with(']')) continue;
      at.remove_prefix(list.size());
      if (at.size() < 3 || at.front() != '[') continue;
      std::uint64_t n = 0;
      auto [end, ec] = std::from_chars(at.data() + 1, at.data() + at.size() - 1, n);
      if (ec == std::errc() && end == at.data() + at.size() - 1) gaps.push_back(n);
    }
  }
  std::sort(gaps.begin(), gaps.end());
  std::vector<std::string> out;
  out.reserve(kept);
  auto gap = gaps.begin();
  // With a gap at 1 and three items kept, the result is [0], [2], [3]. A gap listed twice does no
  // harm, as the inner loop steps past it.
  for (std::uint64_t n = 0; out.size() < kept; ++n) {
    while (gap != gaps.end() && *gap < n) ++gap;
    if (gap != gaps.end() && *gap == n) continue;
    out.push_back(std::string(list) + "[" + std::to_string(n) + "]");
  }
  return out;
}

void refuse_entry(std::vector<json::Refused>* refused, const std::string& at, std::string_view name,
                  std::string_view fault) {
  if (!refused) return;
  // With the path "[2]", no name and the fault "too long", the text is "[2]: too long" and the
  // name is "[2]".
  refused->push_back({at, at.empty() ? std::string(fault) : at + ": " + std::string(fault), name.empty() ? at : std::string(name)});
}

std::optional<std::int64_t> copy_age_secs(const fs::path& copy) {
  struct stat st {};
  if (::lstat(copy.c_str(), &st) != 0) return std::nullopt;
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  // A clock set back since the copy was made would give a negative age, which becomes 0.
  return std::max<std::int64_t>(0, now - static_cast<std::int64_t>(st.st_ctim.tv_sec));
}

std::optional<std::string> dangling_link(const fs::path& path) {
  struct stat st {};
  if (path.empty() || ::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
  if (::stat(path.c_str(), &st) == 0) return std::nullopt;
  std::error_code ec;
  auto target = fs::read_symlink(path, ec);
  // The link is known to lead nowhere by now, so failing to read its target gives an empty string
  // rather than none.
  return ec ? std::string() : target.string();
}

}  // namespace vestrel::util
