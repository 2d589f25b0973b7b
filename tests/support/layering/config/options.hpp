// A fixture for the layering check: the declared config-to-auth edge.
#pragma once
#include "auth/mode.hpp"
#include "util/names.hpp"
