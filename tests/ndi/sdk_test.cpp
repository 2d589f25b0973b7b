// The binding of the installed NDI runtime: where it is looked for, a library that is found
// but cannot be opened, and one found through NDI_RUNTIME_DIR_V6 (the stand-in runtime).
#include <gtest/gtest.h>

#include "ndi/sdk/library.hpp"
#include "support/files.hpp"

namespace vestrel::ndi {
namespace {

using sdk::LoadError;

TEST(ndi_sdk, SearchOrder) {
  const std::pair<sdk::Search, std::vector<std::string>> cases[] = {
      {{}, {"libndi.so.6", "libndi.so.5"}},
      {{"/opt/v6", std::nullopt}, {"/opt/v6/libndi.so.6", "libndi.so.6", "libndi.so.5"}},
      {{std::nullopt, "/opt/v5"}, {"/opt/v5/libndi.so.5", "libndi.so.6", "libndi.so.5"}},
      {{"/a", "/b"}, {"/a/libndi.so.6", "/b/libndi.so.5", "libndi.so.6", "libndi.so.5"}},
  };
  for (const auto& [search, expected] : cases) EXPECT_EQ(sdk::search_order(search), expected);
}

TEST(ndi_sdk, OpensTheFirstLibraryFoundAndStopsAtOneThatCannotBeOpened) {
  test::TempDir dir;
  const auto v6 = dir.path() / "v6", v5 = dir.path() / "v5";
  std::filesystem::create_directories(v6);
  std::filesystem::create_directories(v5);

  // Nothing in either folder, nothing on the search path.
  auto none = sdk::open_installed({v6, v5});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, LoadError::Kind::NotFound);
  EXPECT_EQ(none.error().message(), "NDI runtime not found");
  EXPECT_EQ(none.error().looked_in, sdk::search_order({v6, v5}));

  // A file that is there but no library (as one whose dependencies are missing) is not passed
  // over for the next place.
  test::write_file(v6 / "libndi.so.6", "not a library");
  std::filesystem::copy_file(VESTREL_NDI_STANDIN, v5 / "libndi.so.5");
  auto broken = sdk::open_installed({v6, v5});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, LoadError::Kind::CannotOpen);
  EXPECT_EQ(broken.error().path, (v6 / "libndi.so.6").string());
  EXPECT_NE(broken.error().detail.find((v6 / "libndi.so.6").string()), std::string::npos) << broken.error().detail;

  std::filesystem::remove(v6 / "libndi.so.6");
  auto found = sdk::open_installed({v6, v5});
  ASSERT_TRUE(found) << found.error().detail;
  EXPECT_EQ(found->path, (v5 / "libndi.so.5").string());
  EXPECT_EQ(found->version, "NDI stand-in for tests 6.0.0");
  ASSERT_TRUE(found->runtime);
  EXPECT_TRUE(found->runtime->NDIlib_initialize());

  // One runtime library per process.
  auto other = sdk::open_file(VESTREL_NDI_STANDIN_NO_QUEUE);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind, LoadError::Kind::CannotOpen);
}

}  // namespace
}  // namespace vestrel::ndi
