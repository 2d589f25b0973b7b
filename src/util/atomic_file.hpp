// Saving a file so that a crash leaves the old or the new content, never a torn one:
// a temporary file in the same folder, written, flushed to disk and renamed over the target.
#pragma once
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vestrel::util {

// The path with the extension of its file name (the text after the last ".", a leading "."
// not counting) replaced by `ext`, or ".ext" appended when it has none.
std::filesystem::path with_extension(const std::filesystem::path& path, std::string_view ext);

// `path` with its extension replaced by "corrupt": where an unreadable store is kept.
std::filesystem::path aside_path(const std::filesystem::path& path);

// Where an unreadable file is set aside now: `aside_path(path)` while nothing stands there,
// else the first of "<aside>.1", "<aside>.2", ... that is free, so that a copy set aside at
// an earlier start is never replaced. With `ext`, the same for that extension in place of
// "corrupt".
std::filesystem::path free_aside_path(const std::filesystem::path& path, std::string_view ext = "corrupt");

// The temporary name of one save: the extension replaced by prefix, the process id, "." and
// the counter's value before this save (the counter grows by one in the same step).
std::filesystem::path temp_path(const std::filesystem::path& target, std::string_view prefix,
                                std::atomic<std::uint64_t>& seq);

struct AtomicWriteOptions {
  bool create_parent = true;  // create the parent folder with its missing ancestors
  bool sync = true;           // flush the file (and the folder after the rename) to disk
  unsigned mode = 0600;       // permissions of the new file
};

// Writes `data` to `temp` (created exclusively, never through a symbolic link), then renames
// it over `target`. On any failure the temporary file is removed and the target is unchanged.
// The error is the operating system's text.
std::expected<void, std::string> atomic_write_via(const std::filesystem::path& target,
                                                  const std::filesystem::path& temp, std::string_view data,
                                              const AtomicWriteOptions& opts = {});

// Same, with the temporary name `temp_path(target, prefix, seq)`. The name is unique within the
// process, so a file already there was left by an earlier process of the same id that died
// mid-save: it is removed first (never following a link), then created exclusively.
std::expected<void, std::string> atomic_write(const std::filesystem::path& target, std::string_view data,
                                              std::string_view prefix, std::atomic<std::uint64_t>& seq,
                                              const AtomicWriteOptions& opts = {});

// Same, numbered by one process-wide counter shared by the stores that do not fix their own.
std::expected<void, std::string> atomic_write(const std::filesystem::path& target, std::string_view data,
                                              std::string_view prefix = "tmp",
                                              const AtomicWriteOptions& opts = {});

// Reads a whole file. Errors are the operating system's text.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

// Reads a whole UTF-8 text file, as every store loads its file: nothing when no file is
// there; the operating system's text (or "stream did not contain valid UTF-8") when it cannot
// be read as text.
std::expected<std::optional<std::string>, std::string> read_text_file(const std::filesystem::path& path);

// The operating system's text for an errno value, as a message ("No such file or directory (os error 2)").
std::string os_error_text(int err);

// Writes every byte to `fd`, again after a signal interrupts the write and after a partial
// write; the error is the errno of the write that failed (EIO for one that took nothing).
std::expected<void, int> write_all(int fd, std::string_view data);

// True when the path is set and metadata can be read for it (a file or folder stands there).
bool is_present(const std::filesystem::path& path);

}  // namespace vestrel::util
