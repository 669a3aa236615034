// Reading a file: in pieces on several threads, and in place through a
// mapping that another process may cut short.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>

#include "scratch_dir.h"
#include "vsm_file_input.h"

namespace {

std::string patterned(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 31 + i / 4096);
  return bytes;
}

// Sizes from one reader to several, from an offset, and past the end.
TEST(FileInput, ParallelReadsGiveTheBytesAskedForOrFail) {
  ScratchDir dir;
  const std::string bytes = patterned((17 << 20) + 5);
  writeFile("in.bin", bytes);
  struct stat st;
  VsmFd in = vsmOpenRegularFile("in.bin", st);
  ASSERT_TRUE(in.valid());
  for (const uint64_t offset : {uint64_t{0}, uint64_t{3}}) {
    for (const uint64_t length : {uint64_t{0}, uint64_t{4097}, bytes.size() - offset}) {
      std::string out(length, '\0');
      ASSERT_TRUE(vsmReadInParallel(in.get(), offset, reinterpret_cast<unsigned char*>(out.data()),
                                    length))
          << offset << " " << length;
      EXPECT_EQ(out, bytes.substr(offset, length)) << offset << " " << length;
    }
  }
  std::string out(bytes.size(), '\0');
  EXPECT_FALSE(vsmReadInParallel(in.get(), 10, reinterpret_cast<unsigned char*>(out.data()),
                                 bytes.size()));
}

// A file cut short under its mapping fails the guarded read on any thread,
// and the process goes on; an intact one reads whole.
TEST(FileInput, AGuardedReadOfAFileCutShortFailsInsteadOfEndingTheProcess) {
  ScratchDir dir;
  const std::string bytes = patterned(5 * 4096 + 7);
  writeFile("in.bin", bytes);
  struct stat st;
  VsmFd in = vsmOpenRegularFile("in.bin", st);
  ASSERT_TRUE(in.valid());
  VsmMappedFile file;
  ASSERT_TRUE(file.map(in.get(), bytes.size()));
  uint64_t sum = 0;
  auto sumAll = [&] {
    for (uint64_t i = 0; i < file.length(); ++i) sum += file.data()[i];
  };
  ASSERT_TRUE(vsmReadGuarded(file, sumAll));
  uint64_t expected = 0;
  for (const char c : bytes) expected += static_cast<unsigned char>(c);
  EXPECT_EQ(sum, expected);

  ASSERT_EQ(truncate("in.bin", 4096), 0);
  EXPECT_FALSE(vsmReadGuarded(file, sumAll));
  bool onThread = true;
  std::thread([&] { onThread = vsmReadGuarded(file, sumAll); }).join();
  EXPECT_FALSE(onThread);

  // Outside a guarded read the fault keeps its usual effect.
  EXPECT_DEATH(sumAll(), "");
}

}  // namespace
