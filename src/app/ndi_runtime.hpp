// The NDI runtime the engine is built with, as the configuration chooses it: the simulated
// network with its start-up sources, or a runtime library opened now.
#pragma once
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "ndi/runtime.hpp"

namespace vestrel {

// Logs INFO "NDI runtime loaded" with the library's path and version. A runtime that cannot be
// had ends start-up with its fatal line: there is no falling back to the simulation.
const ndi::rt::Runtime& open_ndi_runtime(const Config& config);

// The `hint` of "NDI runtime cannot be opened", from the loader's text: what to install when a
// library the runtime needs is missing (its Debian package where its name tells it), or what
// to set when the path holds no library or a file of the wrong kind.
std::string cannot_open_hint(std::string_view path, std::string_view loader_error);

}  // namespace vestrel
