// The start's sweep of recorded temporaries removes only the very file a
// record names, whatever folder the record points to.
#include "vsm_temporaries.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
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
// that very file, or, naming none, an empty file its writer made after it.
TEST(TemporaryRecords, OnlyTheRecordedFileIsRemoved) {
  const struct {
    const char* what;
    bool identified;        // the record names a file
    bool sameFile;          // ... and it is the one under the name
    const char* content;    // of the file under the name
    bool madeAfterRecord;   // the file was written after the record
    bool removed;
  } cases[] = {
      {"the recorded file", true, true, "a plaintext", false, true},
      {"another file under the recorded name", true, false, "the user's own", false, false},
      {"an earlier version's record, a file with data", false, false, "the user's own", true,
       false},
      {"no file named, a user's empty file made before", false, false, "", false, false},
      {"no file named, the empty file a killed writer made", false, false, "", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    LogCapture log;
    fs::create_directories("data/temporaries");
    fs::create_directories("outside");
    writeFile("outside/other", "another file");
    if (!c.madeAfterRecord) writeFile(fs::path("outside") / kName, c.content);
    std::string record = fs::canonical("outside").string();
    record.push_back('\0');
    if (c.identified) {
      record += identityOf(fs::path("outside") / (c.sameFile ? kName : "other"));
      record.push_back('\0');
    }
    const fs::path recordPath = fs::path("data/temporaries") / kName;
    writeFile(recordPath, record);
    if (c.madeAfterRecord) {
      writeFile(fs::path("outside") / kName, c.content);
    } else {
      // Written in the same clock tick or not, the record comes later.
      fs::last_write_time(recordPath,
                          fs::last_write_time(fs::path("outside") / kName) + std::chrono::seconds(1));
    }

    ASSERT_TRUE(vsmRemoveLeftTemporaries("data/temporaries"));
    EXPECT_EQ(fs::exists(fs::path("outside") / kName), !c.removed);
    EXPECT_EQ(readFile("outside/other"), "another file");
    EXPECT_TRUE(fs::is_empty("data/temporaries"));
    EXPECT_EQ(log.contains("in place: its record does not show it is the file a writer made"),
              !c.removed);
  }
}

}  // namespace
