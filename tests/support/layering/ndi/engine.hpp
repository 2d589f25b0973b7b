// A fixture for the layering check: the engine reaching up into the router.
#pragma once
#include "router/amplifiers.hpp"
#include "ndi/audio.hpp"
#include "util/json.hpp"
