// Ending the process at once, without the destructors of statics and of what the engine's
// threads still hold: the one way the server ends after start-up began.
#pragma once
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace vestrel::util {

// `_exit(status)`. An AddressSanitizer build first runs the leak check that `_exit` would skip;
// a leak ends the process there with the sanitizer's own non-zero status and its report.
[[noreturn]] inline void exit_now(int status) {
#if defined(__SANITIZE_ADDRESS__)
  __lsan_do_leak_check();
#endif
  ::_exit(status);
}

}  // namespace vestrel::util
