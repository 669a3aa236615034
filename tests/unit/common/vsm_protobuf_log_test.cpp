// The protocol buffer library's own complaints reach our log, never stderr.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "VessomarBlob.pb.h"
#include "log_capture.h"
#include "scratch_dir.h"
#include "vsm_si.h"

namespace {

TEST(ProtobufLog, ComplaintsGoToTheLogNotToStderr) {
  ScratchDir dir;
  SystemInstance si;  // routes the library's log
  LogCapture log;

  // stderr goes to a file of the scratch directory while the library speaks.
  std::fflush(stderr);
  const int saved = dup(STDERR_FILENO);
  const int capture = open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(capture, 0);
  dup2(capture, STDERR_FILENO);
  // A container whose file name (field 6) is not valid UTF-8.
  Blob blob;
  const bool parsed = blob.ParseFromString(std::string("\x32\x02\xC3\x28", 4));
  std::fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(capture);

  EXPECT_FALSE(parsed);
  EXPECT_EQ(readFile("stderr.txt"), "");
  int reported = 0;
  for (const std::string& m : log.messages()) {
    if (m.rfind("[1] ", 0) == 0 && m.find("Protocol buffer library: ") != std::string::npos &&
        m.find("UTF-8") != std::string::npos) {
      ++reported;
    }
  }
  EXPECT_EQ(reported, 1);
}

}  // namespace
