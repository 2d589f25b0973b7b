// The hint of "NDI runtime cannot be opened", from the loader's own texts.
#include "app/ndi_runtime.hpp"

#include <gtest/gtest.h>

namespace vestrel {
namespace {

// Matches each loader error against a fragment of the hint, so the text around the fragment may
// change without breaking the test.
TEST(NdiRuntimeHint, NamesWhatToInstallOrSet) {
  // An error that opens with this path concerns the runtime file itself; one that opens with
  // another name concerns a library the runtime needs.
  const std::string path = "/opt/ndi/libndi.so.6";
  struct Case {
    std::string loader_error;
    std::string expected;  // a part of the hint
  };
  // The package name is not always the soname with its dots removed: libdns_sd2.so.1 must give
  // libdns_sd2-1, but libstdc++.so.6 gives libstdc++6. An unknown library gets general advice.
  const Case cases[] = {
      {"libavahi-client.so.3: cannot open shared object file: No such file or directory",
       "the runtime needs libavahi-client.so.3, which is not installed: install it with apt-get install libavahi-client3"},
      {"libdns_sd2.so.1: cannot open shared object file: No such file or directory", "apt-get install libdns_sd2-1"},
      {"libstdc++.so.6: cannot open shared object file: No such file or directory", "apt-get install libstdc++6"},
      {"weird.so: cannot open shared object file: No such file or directory",
       "the runtime needs weird.so, which is not installed: install the package that provides it"},
      {path + ": cannot open shared object file: No such file or directory", "no library file at this path"},
      {path + ": invalid ELF header", "is not an NDI runtime library this machine can load"},
      {path + ": wrong ELF class: ELFCLASS32", "is not an NDI runtime library this machine can load"},
  };
  for (const auto& c : cases) {
    EXPECT_NE(cannot_open_hint(path, c.loader_error).find(c.expected), std::string::npos)
        << c.loader_error << "\n" << cannot_open_hint(path, c.loader_error);
  }
}

}  // namespace
}  // namespace vestrel
