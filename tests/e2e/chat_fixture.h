// The parts every chat test in a real terminal starts with: a home and a project
// of its own, a fake provider, and a tmux server on a private socket. Skipped where
// tmux is not installed.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "base/test_util.h"
#include "e2e/kest_home.h"
#include "e2e/tmux.h"
#include "fakeprovider/fake_provider.h"

namespace kest::e2e {

class ChatFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Tmux::Available()) GTEST_SKIP() << "tmux is not installed";
    ASSERT_FALSE(KestBinary().empty()) << "KEST_BINARY is not set (run through ctest)";
    auto server = fakeprovider::FakeProvider::Start();
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    tmux_ = std::make_unique<Tmux>(sock_.path());
  }

  KestHome home_;
  testing::TempDir project_;
  testing::TempDir sock_;
  std::unique_ptr<fakeprovider::FakeProvider> server_;
  std::unique_ptr<Tmux> tmux_;
};

}  // namespace kest::e2e
