# Refuses an include of src/ that breaks the layering of the folders:
#   util <- config, auth <- ndi <- router, network <- control, tally, ha, api <- app
# with the simulated runtime (ndi/sim) and the installed runtime's binding (ndi/sdk) as targets of their own and AppState (app/state) below
# the services. Every `#include "..."` line of every file under src/ is checked against the
# folders its own folder may include; an offending line fails the build with its file:line.
# Usage: cmake -DSRC=<src dir> -P check_layering.cmake
cmake_minimum_required(VERSION 3.25)

# What each folder may include besides itself. An edge the layering does not imply is
# declared on its own line with the reason.
set(allowed_util "")
set(allowed_auth util)
set(allowed_config util auth)  # Config carries the AuthMode that AUTH_MODE names
set(allowed_ndi util)
set(allowed_ndi/sim ndi util)  # the runtime functions it implements are declared in ndi/runtime.hpp
set(allowed_ndi/sdk ndi util)  # the runtime table it fills is declared in ndi/runtime.hpp
set(allowed_router ndi config auth util)
set(allowed_network ndi config auth util router)  # the monitor reconcile loop routes destinations
set(allowed_app/state util)  # AppState and Event: shared handles, only forward declarations above util
set(services_below app/state router network ndi config auth util)
set(allowed_control ${services_below} tally)  # the TSL sender and the control-surface state read the tally
set(allowed_tally ${services_below})
set(allowed_ha ${services_below} control)  # the mirror carries the source numbering (control/source_slots)
set(allowed_api ${services_below} tally ha control)  # the endpoints of the tally, failover and control-surface services
set(allowed_app ${services_below} api control tally ha ndi/sim ndi/sdk)

# The node a path under src/ belongs to: its first folder, with ndi/sim, ndi/sdk and app/state apart.
function(layer_of rel out)
  if(rel MATCHES "^ndi/sim/")
    set(node ndi/sim)
  elseif(rel MATCHES "^ndi/sdk/")
    set(node ndi/sdk)
  elseif(rel MATCHES "^app/state\\.(hpp|cpp)$")
    set(node app/state)
  elseif(rel MATCHES "^([^/]+)/")
    set(node ${CMAKE_MATCH_1})
  else()
    set(node "")
  endif()
  set(${out} "${node}" PARENT_SCOPE)
endfunction()

if(NOT SRC)
  message(FATAL_ERROR "check_layering: SRC is not set")
endif()
file(GLOB_RECURSE files RELATIVE ${SRC} ${SRC}/*.hpp ${SRC}/*.cpp)
list(SORT files)
set(faults 0)
foreach(rel IN LISTS files)
  layer_of(${rel} from)
  if("${from}" STREQUAL "")
    continue()
  endif()
  if(NOT DEFINED allowed_${from})
    message(SEND_ERROR "src/${rel}: folder ${from} has no entry in the layering table (cmake/check_layering.cmake)")
    math(EXPR faults "${faults} + 1")
    continue()
  endif()
  file(STRINGS ${SRC}/${rel} lines)
  set(number 0)
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    if(NOT line MATCHES "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\"")
      continue()
    endif()
    set(included ${CMAKE_MATCH_1})
    if(NOT included MATCHES "/")
      continue()  # beside the file itself
    endif()
    layer_of(${included} to)
    if(to STREQUAL from OR to IN_LIST allowed_${from})
      continue()
    endif()
    string(REPLACE ";" ", " shown "${allowed_${from}}")
    message(SEND_ERROR "src/${rel}:${number}: ${from} may not include \"${included}\" (it may include ${from}, ${shown})")
    math(EXPR faults "${faults} + 1")
  endforeach()
endforeach()
if(faults GREATER 0)
  message(FATAL_ERROR "${faults} include(s) break the layering of src/")
endif()
