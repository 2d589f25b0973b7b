// What start-up found wrong with the store files, kept for the life of the process so that the
// health endpoint can say it long after the log lines have scrolled away; and the copies of
// damaged files that earlier starts kept, which stand for a fault until someone removes them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vestrel::json {
struct Refused;
}

namespace vestrel::util {

struct StoreFault {
  std::string store;   // "destinations", "settings", ...
  std::string path;    // the store file
  bool set_aside = false;  // unreadable: the store started from its seed or empty
  std::size_t refused = 0;  // entries left out of a file that loaded otherwise
  std::string kept;    // where the file's content was kept, or empty when no copy could be made
  // What was refused: the names of the entries left out (at most kMaxFaultEntries), and for a
  // file that could not be taken at all the reader's error.
  std::vector<std::string> entries;
  std::string error;
};

inline constexpr std::size_t kMaxFaultEntries = 16;

void note_store_fault(StoreFault fault);
// Every fault noted since start, in the order noted.
std::vector<StoreFault> store_faults();
// Whether a fault keeping this copy is noted already.
bool store_fault_keeps(std::string_view kept);

enum class CopyKind { Corrupt, Refused };

struct KeptCopy {
  std::filesystem::path path;
  CopyKind kind;
};

// The copies kept beside a store file: "<stem>.corrupt", "<stem>.refused" and their numbered
// followers (".corrupt.1", ...), corrupt ones first, each kind in the order made.
std::vector<KeptCopy> kept_copies(const std::filesystem::path& store);

// A copy of `path` beside it under the extension `ext` (the first free name of
// `free_aside_path`), unless one of the copies of that kind already holds the same bytes:
// a file that stays damaged over many starts is kept once. The copy, or the errno.
std::expected<std::filesystem::path, int> keep_copy(const std::filesystem::path& path, CopyKind kind);

std::string_view copy_extension(CopyKind kind);

// The names of refused entries as /healthz lists them: the first kMaxFaultEntries.
std::vector<std::string> fault_entries(const std::vector<json::Refused>& refused);

// Reads a kept copy as the store would read its file: the error's text, or none with the
// entries it left out noted.
using CopyReader = std::function<std::optional<std::string>(const std::filesystem::path&, std::vector<json::Refused>*)>;

// Every copy of a damaged file that an earlier start kept beside the store and that is still
// there stands for a fault: noted (unless this start noted it), with what it holds that the
// store does not, so that /healthz says so until someone removes the copy.
void note_kept_copies(const std::filesystem::path& path, std::string_view store, const CopyReader& read);

// ---- entries a store leaves out after reading ------------------------------------------

// Where each of the `kept` items read from a list of a store file stood in it: "[N]", or
// "<list>[N]" for a list that is a member of the file's object. The items the reader refused
// itself (noted in `refused` at those paths) leave gaps.
std::vector<std::string> kept_positions(const std::vector<json::Refused>* refused, std::string_view list,
                                        std::size_t kept);

// Notes, when `refused` is given, an entry the store leaves out after reading it: found at
// `at`, named `name` (by `at` when it has none), for `fault` (the API's text for it, such as
// "name: contains a control character").
void refuse_entry(std::vector<json::Refused>* refused, const std::string& at, std::string_view name,
                  std::string_view fault);

// Seconds since the copy was put there (its status change time), or none when it is gone.
std::optional<std::int64_t> copy_age_secs(const std::filesystem::path& copy);

// The target of a symbolic link standing at `path` that leads nowhere (its target missing or
// unreachable), or none.
std::optional<std::string> dangling_link(const std::filesystem::path& path);

}  // namespace vestrel::util
