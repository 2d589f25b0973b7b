// The NDI SDK's configuration file: what a file means of the members the box generates, and
// the merge that leaves a file alone while it already means what the box would write.
#include "network/ndi_config.hpp"

#include <gtest/gtest.h>

#include "support/files.hpp"

namespace vestrel {
namespace {

using test::TempDir;

AccessConfig record(std::vector<std::string> send, std::vector<std::string> recv, std::vector<std::string> ips,
                    std::optional<std::string> primary = std::nullopt, std::optional<std::string> backup = std::nullopt) {
  AccessConfig a;
  a.set_groups(send, recv);
  for (const auto& ip : ips) a.add_external_source(ip, ip);
  a.discovery_server = std::move(primary);
  a.discovery_server_backup = std::move(backup);
  return a;
}

TEST(NdiConfigFile, WhatAFileMeans) {
  TempDir dir;
  struct Case {
    std::string text;
    std::optional<NdiConfigMeaning> meaning;
  };
  const Case cases[] = {
      {R"({"ndi":{"groups":{"send":" A , B,,A","recv":"r"},"networks":{"ips":"1.1.1.1, 1.1.1.1","discovery":"d1,d2"}}})",
       NdiConfigMeaning{{"A", "B"}, {"r"}, {"1.1.1.1"}, {"d1", "d2"}}},
      {R"({"other":1})", NdiConfigMeaning{}},
      {R"({"ndi":{"groups":{"send":7}}})", std::nullopt},  // not text: nothing to go by
      {R"({"ndi":"x"})", std::nullopt},
      {"[1]", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    test::write_file(dir.path() / "ndi-config.v1.json", c.text);
    EXPECT_EQ(read_ndi_config_meaning(dir.path()), c.meaning) << c.text;
  }
  std::filesystem::remove(dir.path() / "ndi-config.v1.json");
  EXPECT_EQ(read_ndi_config_meaning(dir.path()), std::nullopt);
}

TEST(NdiConfigFile, AFileThatAlreadyMeansTheRecordIsLeftByteForByte) {
  TempDir dir;
  const auto path = dir.path() / "ndi-config.v1.json";
  const std::string machine =
      "{ \"ndi\": {\"groups\": {\"send\": \"A, B\"}, \"networks\": {\"ips\": \"10.0.0.5\", \"discovery\": \"d:5959\"}},\n"
      "  \"z\": 1 }\n";
  test::write_file(path, machine);
  ASSERT_TRUE(write_ndi_config(record({"A", "B"}, {}, {"10.0.0.5"}, "d:5959", ""), dir.path()));
  EXPECT_EQ(test::read_file(path), machine);

  // Any difference in meaning writes the generated members, keeps the rest, and drops what an
  // emptied list had.
  ASSERT_TRUE(write_ndi_config(record({"A"}, {"r"}, {}, " ", std::nullopt), dir.path()));
  EXPECT_EQ(test::read_file(path), R"({
  "ndi": {
    "groups": {
      "recv": "r",
      "send": "A"
    },
    "networks": {}
  },
  "z": 1
})");
}

}  // namespace
}  // namespace vestrel
