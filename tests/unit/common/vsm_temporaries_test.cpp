// The start's sweep of recorded temporaries removes only the very file a
// record names, whatever folder the record points to.
#include "vsm_temporaries.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "log_capture.h"
#include "scratch_dir.h"

namespace fs = std::filesystem;

namespace {

constexpr char kName[] = ".vsmtmp-A1b2C3d4E5f6";

std::string identityOf(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return std::to_string(st.st_dev) + " " + std::to_string(st.st_ino);
}

// Records in a data folder's records naming a file of the user's folder
// "outside" (a writer killed there, a record copied in from elsewhere, an
// earlier version's record): the file goes only when the record names
// that very file.
TEST(TemporaryRecords, OnlyTheRecordedFileIsRemoved) {
  const struct {
    const char* what;
    bool identified;  // the record names a file
    bool sameFile;    // ... and it is the one under the name
    bool removed;
  } cases[] = {
      {"the recorded file", true, true, true},
      {"another file under the recorded name", true, false, false},
      {"an earlier version's record, no file named", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    LogCapture log;
    fs::create_directories("data/temporaries");
    writeFile(fs::path("outside") / kName, "the user's own");
    writeFile("outside/other", "another file");
    std::string record = fs::canonical("outside").string();
    record.push_back('\0');
    if (c.identified) {
      record += identityOf(fs::path("outside") / (c.sameFile ? kName : "other"));
      record.push_back('\0');
    }
    writeFile(fs::path("data/temporaries") / kName, record);

    ASSERT_TRUE(vsmRemoveLeftTemporaries("data/temporaries"));
    EXPECT_EQ(fs::exists(fs::path("outside") / kName), !c.removed);
    EXPECT_EQ(readFile("outside/other"), "another file");
    EXPECT_TRUE(fs::is_empty("data/temporaries"));
    EXPECT_EQ(log.contains("in place: its record does not show it is the file a writer made"),
              !c.removed);
  }
}

}  // namespace
