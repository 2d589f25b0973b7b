// The engine on a fresh simulated NDI network for each test; the network's invariants (no frame
// leaked or freed twice, no call on a dead instance) are checked after every test.
#pragma once
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "ndi/real/real_backend.hpp"
#include "ndi/sim/network.hpp"

namespace vestrel::test {

inline ndi::sim::Network& net() { return ndi::sim::network(); }

class EngineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    net().reset();
    net().set_find_wait_cap(std::chrono::milliseconds(20));
  }
  void TearDown() override {
    if (engine) engine->shutdown();
    engine.reset();
    EXPECT_THAT(net().check(), ::testing::IsEmpty());
    net().reset();
  }

  // Builds the engine from `config` (on the simulated network unless it names a runtime); a
  // failure fails the test and leaves `engine` empty.
  std::shared_ptr<ndi::real::RealBackend> start(ndi::EngineOptions config) {
    if (!config.runtime) config.runtime = &ndi::sim::runtime();
    auto made = ndi::real::RealBackend::create(config);
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().message());
    engine = made ? *made : nullptr;
    return engine;
  }
  std::shared_ptr<ndi::real::RealBackend> start(std::vector<std::string> dests,
                                                FailoverRole role = FailoverRole::Standalone) {
    ndi::EngineOptions config;
    config.destinations = std::move(dests);
    config.advertise = role != FailoverRole::Backup;
    return start(config);
  }

  // The engine's report of one destination.
  std::optional<ndi::DestInfo> dest(std::string_view name) {
    for (auto& d : engine->destinations())
      if (d.name == name) return d;
    return std::nullopt;
  }

  // Waits until the finder lists the source.
  void wait_listed(std::string_view name) {
    ASSERT_TRUE(ndi::sim::wait_until([&] { return engine->source_address(name).has_value(); })) << name;
  }

  std::shared_ptr<ndi::real::RealBackend> engine;
};

}  // namespace vestrel::test
