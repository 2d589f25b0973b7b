// The NDI runtime the engine is built with, as the configuration chooses it: the simulated
// network with its start-up sources, or a runtime library opened now.
#pragma once
#include "config/config.hpp"
#include "ndi/runtime.hpp"

namespace vestrel {

// Logs INFO "NDI runtime loaded" with the library's path and version. A runtime that cannot be
// had ends start-up with its fatal line: there is no falling back to the simulation.
const ndi::rt::Runtime& open_ndi_runtime(const Config& config);

}  // namespace vestrel
