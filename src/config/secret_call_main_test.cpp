// The config tests' own main: the Secret Service calls they make start this
// program again to serve each call, as kest's own main does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string_view>

#include "config/secret_store.h"

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == kest::config::kSecretCallArgument) {
    return kest::config::ServeSecretCall(argv[2]);
  }
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
