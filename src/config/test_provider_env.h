// A test fixture for the provider resolution: none of the variables it reads is set
// while a test runs; what was there before is put back after.
#pragma once

#include <cstdlib>
#include <map>
#include <string>

#include <gtest/gtest.h>

namespace kest::config::testing {

// Every variable the resolution reads.
inline constexpr const char* kProviderVariables[] = {
    "KEST_PROVIDER", "KEST_BASE_URL",     "KEST_MODEL",         "KEST_API_KEY",
    "ANTHROPIC_API_KEY", "OPENAI_API_KEY", "OPENROUTER_API_KEY", "DEEPSEEK_API_KEY"};

class ProviderEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kProviderVariables) {
      if (const char* old = std::getenv(v)) saved_[v] = old;
      ::unsetenv(v);
    }
  }
  void TearDown() override {
    for (const char* v : kProviderVariables) ::unsetenv(v);
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
  }
  void setEnv(const std::map<std::string, std::string>& vars) {
    for (const auto& [k, v] : vars) ::setenv(k.c_str(), v.c_str(), 1);
  }

  std::map<std::string, std::string> saved_;
};

}  // namespace kest::config::testing
