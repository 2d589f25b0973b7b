// File helpers of the tests: a fresh temporary folder removed afterwards, whole-file writes and reads.
#pragma once
#include <stdlib.h>
#include <sys/types.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "util/atomic_file.hpp"

namespace vestrel::test {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vestrel-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }
  const std::filesystem::path& path() const { return path_; }
  // The names of the folder's entries, sorted.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(path_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::filesystem::path path_;
};

// Writes a whole file, creating its folder; the test fails on an error.
inline void write_file(const std::filesystem::path& p, std::string_view text) {
  std::error_code ec;
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!f) ADD_FAILURE() << "cannot write " << p;
}

// Reads a whole file; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& p) { return util::read_file(p).value_or(""); }

// The open descriptors of a running process as "fd=target", sorted. A descriptor closed while
// the list is read (a program opening and closing files as it starts) is left out.
inline std::vector<std::string> open_fds(pid_t pid) {
  std::vector<std::string> fds;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path("/proc") / std::to_string(pid) / "fd", ec)) {
    std::error_code link_ec;
    auto target = std::filesystem::read_symlink(e.path(), link_ec);
    if (!link_ec) fds.push_back(e.path().filename().string() + "=" + target.string());
  }
  std::sort(fds.begin(), fds.end());
  return fds;
}

}  // namespace vestrel::test
