// A fixture for the layering check: the orchestrator may include anything below it.
#pragma once
#include "api/http/server.hpp"
#include "ndi/sim/network.hpp"
#include "app/state.hpp"
