// Choosing and opening the NDI runtime at start-up.
#include "app/ndi_runtime.hpp"

#include <cctype>

#include "app/services.hpp"
#include "ndi/sdk/library.hpp"
#include "ndi/sim/network.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace vestrel {

namespace {

constexpr const char* kTarget = "vestrel";

// The Debian package of a shared library by the naming rule of its policy: the soname's
// library name and major version ("libavahi-client.so.3" is libavahi-client3, a name that ends
// in a digit takes a hyphen: "libfoo2.so.1" is libfoo2-1). Empty when the name is no soname.
std::string debian_package_of(std::string_view soname) {
  const auto so = soname.find(".so.");
  if (so == std::string_view::npos || !soname.starts_with("lib")) return {};
  std::string_view name = soname.substr(0, so);
  std::string_view version = soname.substr(so + 4);
  version = version.substr(0, version.find('.'));
  if (name.size() <= 3 || version.empty() || version.find_first_not_of("0123456789") != std::string_view::npos) return {};
  std::string package = util::to_lower_ascii(name);
  if (std::isdigit(static_cast<unsigned char>(package.back()))) package += '-';
  return package + std::string(version);
}

[[noreturn]] void fail(const ndi::sdk::LoadError& e) {
  using Kind = ndi::sdk::LoadError::Kind;
  switch (e.kind) {
    case Kind::NotFound:
      fatal({{"error", e.message()},
             {"looked_in", util::join(e.looked_in, ", ")},
             {"hint", "install the NDI runtime and set NDI_RUNTIME_DIR_V6 to its folder, or run on the simulated "
                      "network with VESTREL_NDI_RUNTIME=sim"}});
    case Kind::CannotOpen:
      fatal({{"error", e.message()}, {"path", e.path}, {"loader_error", e.detail}, {"hint", cannot_open_hint(e.path, e.detail)}});
    case Kind::LacksFunction: fatal({{"error", e.message()}, {"function", e.detail}, {"path", e.path}});
  }
  fatal(e.message());
}

}  // namespace

std::string cannot_open_hint(std::string_view path, std::string_view loader_error) {
  constexpr std::string_view kMissing = ": cannot open shared object file";
  const auto missing = loader_error.find(kMissing);
  if (missing != std::string_view::npos) {
    const std::string_view file = loader_error.substr(0, missing);
    if (file == path) {
      return "no library file at this path: set VESTREL_NDI_RUNTIME to the path of libndi.so.6, leave it unset to "
             "search the installed runtime, or run on the simulated network with VESTREL_NDI_RUNTIME=sim";
    }
    // The loader names the first library the runtime needs that it cannot find.
    std::string hint = "the runtime needs " + std::string(file) + ", which is not installed";
    if (const auto package = debian_package_of(file); !package.empty()) {
      hint += ": install it with apt-get install " + package;
    } else {
      hint += ": install the package that provides it";
    }
    return hint;
  }
  return "the file is not an NDI runtime library this machine can load (x86-64 Linux): install the NDI runtime for "
         "Linux and point VESTREL_NDI_RUNTIME or NDI_RUNTIME_DIR_V6 at it";
}

const ndi::rt::Runtime& open_ndi_runtime(const Config& config) {
  using Kind = NdiRuntimeChoice::Kind;
  if (config.ndi_runtime.kind == Kind::Simulated) {
    ndi::sim::seed_from_env();
    // The simulation's record of runtime calls is for the tests that run it in their own
    // process; nothing reads it here, and a long run would keep the last 50,000 calls.
    ndi::sim::network().set_call_log(false);
    const auto& runtime = ndi::sim::runtime();
    log::info(kTarget, "NDI runtime loaded", {{"path", "sim"}, {"version", runtime.NDIlib_version()}});
    return runtime;
  }
  auto loaded = config.ndi_runtime.kind == Kind::File
                    ? ndi::sdk::open_file(config.ndi_runtime.file.string())
                    : ndi::sdk::open_installed({config.ndi_runtime_dir_v6, config.ndi_runtime_dir_v5});
  if (!loaded) fail(loaded.error());
  log::info(kTarget, "NDI runtime loaded", {{"path", loaded->path}, {"version", loaded->version}});
  return *loaded->runtime;
}

}  // namespace vestrel
