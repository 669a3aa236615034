// Test entry: each test binary starts in the build tree's scratch folder;
// tests that need their own working directory make a ScratchDir.
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
