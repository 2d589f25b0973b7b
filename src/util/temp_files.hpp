// The temporary files that saves leave behind when their process dies mid-save.
#pragma once
#include <filesystem>
#include <vector>

namespace vestrel::util {

// Removes, beside each of `targets`, the files named as `temp_path` names a save's temporary
// file (the target's stem, ".tmp", an optional ".", a process id, "." and a counter) whose
// process is not running. Returns the paths removed, sorted.
std::vector<std::filesystem::path> remove_stale_temp_files(const std::vector<std::filesystem::path>& targets);

}  // namespace vestrel::util
