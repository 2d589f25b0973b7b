// Atomic file saves and whole-file reads.
#include "util/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "util/utf8.hpp"

namespace vestrel::util {

namespace fs = std::filesystem;

// Saves files by writing a temporary file and renaming it over the target, reads whole files back,
// and derives the names used on the way. A save runs from atomic_write through temp_path to
// atomic_write_via; the temporary file lies in the target's folder, so the rename can replace the
// target in one step. Failures come back as values: mostly text that os_error_text builds from
// errno, but the bare errno from write_all.
std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

fs::path with_extension(const fs::path& path, std::string_view ext) {
  std::string name = path.filename().string();
  std::size_t dot = name.rfind('.');
  // A dot in first place does not begin an extension. With "corrupt", state.json becomes
  // state.corrupt, .state becomes .state.corrupt and a.tar.gz becomes a.tar.corrupt.
  std::string stem = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
  std::string file = stem;
  if (!ext.empty()) {
    file += '.';
    file += ext;
  }
  return path.parent_path() / file;
}

fs::path aside_path(const fs::path& path) { return with_extension(path, "corrupt"); }

fs::path free_aside_path(const fs::path& path, std::string_view ext) {
  // lstat: a link standing at a name, even a dangling one, takes that name.
  auto taken = [](const fs::path& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
  };
  const fs::path first = with_extension(path, ext);
  if (!taken(first)) return first;
  for (std::uint64_t n = 1;; ++n) {
    // Starts from first each round so that the numbers do not pile up: state.corrupt.1, then
    // state.corrupt.2.
    fs::path next = first;
    next += fmt::format(".{}", n);
    if (!taken(next)) return next;
  }
}

fs::path temp_path(const fs::path& target, std::string_view prefix, std::atomic<std::uint64_t>& seq) {
  std::uint64_t n = seq.fetch_add(1);
  // For state.json, prefix "tmp", process id 4321 and counter 7, the name is state.tmp4321.7.
  return with_extension(target, fmt::format("{}{}.{}", prefix, static_cast<long>(::getpid()), n));
}

namespace {

std::expected<void, std::string> fail(int err) { return std::unexpected(os_error_text(err)); }

// A rename is sure to outlast a crash only once its folder is flushed. Errors are not reported,
// because the new content is already in place by then.
void sync_dir(const fs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace

std::expected<void, std::string> atomic_write_via(const fs::path& target, const fs::path& temp, std::string_view data,
                                              const AtomicWriteOptions& opts) {
  if (opts.create_parent && target.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fail(ec.value());
  }
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, opts.mode);
  // Nothing is removed here: O_EXCL makes the open fail when a file already has the name, and that
  // file does not belong to this call.
  if (fd < 0) return fail(errno);
  auto abandon = [&](int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    return fail(err);
  };
  if (auto written = write_all(fd, data); !written) return abandon(written.error());
  // Must precede the rename, or a crash could leave the target's name on a file whose data never
  // reached the disk.
  if (opts.sync && ::fsync(fd) != 0) return abandon(errno);
  if (::close(fd) != 0) {
    // Kept at once, since the unlink may overwrite errno.
    int err = errno;
    ::unlink(temp.c_str());
    return fail(err);
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return fail(err);
  }
  if (opts.sync) sync_dir(target.parent_path());
  return {};
}

std::expected<void, std::string> atomic_write(const fs::path& target, std::string_view data, std::string_view prefix,
                                              std::atomic<std::uint64_t>& seq, const AtomicWriteOptions& opts) {
  fs::path temp = temp_path(target, prefix, seq);
  ::unlink(temp.c_str());
  return atomic_write_via(target, temp, data, opts);
}

std::expected<void, std::string> atomic_write(const fs::path& target, std::string_view data, std::string_view prefix,
                                              const AtomicWriteOptions& opts) {
  static std::atomic<std::uint64_t> seq{0};
  return atomic_write(target, data, prefix, seq, opts);
}

std::expected<void, int> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    // Without this, a write that takes nothing would be repeated for ever, as data would not
    // shrink.
    if (n == 0) return std::unexpected(EIO);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<std::string, std::string> read_file(const fs::path& path) {
  // Non-blocking, and only a file or a folder is read: a FIFO or a device at a store's path
  // would otherwise hold start-up until something wrote to it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  struct stat st;
  // Asks the open descriptor, so the file checked is the file read. A folder passes, and the read
  // below then fails with the system's own error text.
  if (::fstat(fd, &st) != 0 || (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))) {
    ::close(fd);
    return std::unexpected(std::string("not a regular file"));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(os_error_text(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::expected<std::optional<std::string>, std::string> read_text_file(const fs::path& path) {
  auto text = read_file(path);
  if (!text) {
    // Checked only after a failed read, to tell a file that is not there from one that cannot be
    // read.
    if (!is_present(path)) return std::optional<std::string>{};
    return std::unexpected(text.error());
  }
  if (!is_valid_utf8(*text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return std::optional<std::string>(std::move(*text));
}

bool is_present(const fs::path& path) {
  if (path.empty()) return false;
  struct stat st;
  // Follows links, so a dangling one counts as absent here, although free_aside_path treats its
  // name as taken.
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace vestrel::util
