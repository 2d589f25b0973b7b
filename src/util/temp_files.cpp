// Stale temporary files of the saves: found by the name `temp_path` gives them.
#include "util/temp_files.hpp"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

namespace vestrel::util {

namespace fs = std::filesystem;

namespace {

// The process id in a temporary name of the saves of the file with stem `stem`.
std::optional<long> temp_owner(const std::string& name, const std::string& stem) {
  const std::string head = stem + ".tmp";
  if (!name.starts_with(head)) return std::nullopt;
  std::string_view rest = std::string_view(name).substr(head.size());
  if (rest.starts_with('.')) rest.remove_prefix(1);
  auto digits = [](std::string_view s) {
    return !s.empty() && s.size() <= 18 && s.find_first_not_of("0123456789") == std::string_view::npos;
  };
  const std::size_t dot = rest.find('.');
  if (dot == std::string_view::npos || !digits(rest.substr(0, dot)) || !digits(rest.substr(dot + 1))) return std::nullopt;
  return std::stol(std::string(rest.substr(0, dot)));
}

// EPERM: the process exists but belongs to somebody else.
bool running(long pid) { return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM); }

}  // namespace

std::vector<fs::path> remove_stale_temp_files(const std::vector<fs::path>& targets) {
  std::vector<fs::path> removed;
  for (const auto& target : targets) {
    const std::string name = target.filename().string();
    const std::size_t dot = name.rfind('.');
    const std::string stem = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
    const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      auto owner = temp_owner(entry.path().filename().string(), stem);
      if (!owner || running(*owner)) continue;
      std::error_code st;
      if (!entry.is_symlink(st) && !entry.is_regular_file(st)) continue;
      if (fs::remove(entry.path(), st)) removed.push_back(entry.path());
    }
  }
  std::sort(removed.begin(), removed.end());
  removed.erase(std::unique(removed.begin(), removed.end()), removed.end());
  return removed;
}

}  // namespace vestrel::util
