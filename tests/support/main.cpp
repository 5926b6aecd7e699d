#include <gtest/gtest.h>

#include <csignal>

int main(int argc, char** argv) {
  // Peers that close early must surface as write errors, not kill the test process.
  std::signal(SIGPIPE, SIG_IGN);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
