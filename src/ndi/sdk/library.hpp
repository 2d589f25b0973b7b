// The NDI runtime library installed on the machine, opened at run time: where it is looked
// for, and the runtime table over its exported functions and records.
#pragma once
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ndi/runtime.hpp"

namespace vestrel::ndi::sdk {

struct LoadError {
  enum class Kind { NotFound, CannotOpen, LacksFunction };
  Kind kind = Kind::NotFound;
  std::string path;                    // CannotOpen, LacksFunction: the library file
  std::string detail;                  // CannotOpen: the loader's text; LacksFunction: the function
  std::vector<std::string> looked_in;  // NotFound: every place tried, in order

  // "NDI runtime not found", "NDI runtime cannot be opened", "NDI runtime lacks a function".
  std::string message() const;
};

// Where the installed runtime is looked for: the folders that NDI_RUNTIME_DIR_V6 and
// NDI_RUNTIME_DIR_V5 name, each only when set.
struct Search {
  std::optional<std::filesystem::path> dir_v6;
  std::optional<std::filesystem::path> dir_v5;
};

// The places tried, in order: "$dir_v6/libndi.so.6", "$dir_v5/libndi.so.5", then the bare
// names "libndi.so.6" and "libndi.so.5" through the system's library search path.
std::vector<std::string> search_order(const Search& search);

struct Loaded {
  const rt::Runtime* runtime = nullptr;  // lives as long as the process
  std::string path;                      // the file the loader opened (a bare name resolved)
  std::string version;                   // what NDIlib_version answers, "unknown" for nothing
};

// The first place of the search where a library is found; a library that is found but cannot
// be opened (a missing dependency) ends the search with that failure.
std::expected<Loaded, LoadError> open_installed(const Search& search);
// That file, instead of the search.
std::expected<Loaded, LoadError> open_file(const std::string& path);

}  // namespace vestrel::ndi::sdk
