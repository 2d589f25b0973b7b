// Choosing and opening the NDI runtime at start-up.
#include "app/ndi_runtime.hpp"

#include "app/services.hpp"
#include "ndi/sdk/library.hpp"
#include "ndi/sim/network.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace vestrel {

namespace {

constexpr const char* kTarget = "vestrel";

[[noreturn]] void fail(const ndi::sdk::LoadError& e) {
  using Kind = ndi::sdk::LoadError::Kind;
  switch (e.kind) {
    case Kind::NotFound:
      fatal({{"error", e.message()},
             {"looked_in", util::join(e.looked_in, ", ")},
             {"hint", "install the NDI runtime and set NDI_RUNTIME_DIR_V6 to its folder, or run on the simulated "
                      "network with VESTREL_NDI_RUNTIME=sim"}});
    case Kind::CannotOpen: fatal({{"error", e.message()}, {"path", e.path}, {"loader_error", e.detail}});
    case Kind::LacksFunction: fatal({{"error", e.message()}, {"function", e.detail}, {"path", e.path}});
  }
  fatal(e.message());
}

}  // namespace

const ndi::rt::Runtime& open_ndi_runtime(const Config& config) {
  using Kind = NdiRuntimeChoice::Kind;
  if (config.ndi_runtime.kind == Kind::Simulated) {
    ndi::sim::seed_from_env();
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
