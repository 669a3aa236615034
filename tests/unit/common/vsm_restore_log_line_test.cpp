// A name from an archive reaches the log as part of one line: whatever
// control bytes it holds, it cannot forge a line of its own.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "log_capture.h"
#include "scratch_dir.h"
#include "state_files.h"
#include "vsm_backup.h"

namespace {

// A tar holding a sound database and one file entry named `name`.
std::string archiveWith(const std::string& database, const std::string& name) {
  std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(),
                                                            archive_write_free);
  EXPECT_EQ(archive_write_set_format_pax_restricted(a.get()), ARCHIVE_OK);
  std::string out(database.size() + (1 << 16), '\0');
  size_t used = 0;
  EXPECT_EQ(archive_write_open_memory(a.get(), out.data(), out.size(), &used), ARCHIVE_OK);
  const struct {
    std::string name;
    std::string data;
  } entries[] = {{".vessomar/dbase/vsmchat.db", database}, {name, "forged"}};
  for (const auto& e : entries) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                         archive_entry_free);
    archive_entry_set_pathname(entry.get(), e.name.c_str());
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), 0644);
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.data.size()));
    EXPECT_EQ(archive_write_header(a.get(), entry.get()), ARCHIVE_OK) << e.name;
    archive_write_data(a.get(), e.data.data(), e.data.size());
  }
  EXPECT_EQ(archive_write_close(a.get()), ARCHIVE_OK);
  out.resize(used);
  return out;
}

TEST(RestoreLogLine, AnEntryNameWithALineBreakIsRefusedInOneLine) {
  ScratchDir dir;
  LogCapture log;
  const std::string forged = "[4] extractBackup():1 File[x] - Restore done";
  writeFile("archive", archiveWith(programDatabase("archived"), "evil\n" + forged + "\r\x1b[2K"));

  EXPECT_FALSE(VessomarBackup::extractBackup("archive", "target"));

  const std::vector<std::string> messages = log.messages();
  ASSERT_EQ(log.count("Refused archive entry ["), 1) << ::testing::PrintToString(messages);
  EXPECT_TRUE(log.contains("Refused archive entry [evil\\n" + forged + "\\r\\x1b[2K]"))
      << ::testing::PrintToString(messages);
  // No record holds a control byte but the line breaks that end it, so
  // none starts a line but its own.
  for (const std::string& m : messages) {
    const std::string body = m.substr(0, m.find_last_not_of("\r\n") + 1);
    EXPECT_EQ(body.find_first_of("\n\r\x1b"), std::string::npos) << m;
    EXPECT_NE(m.rfind(forged, 0), 0u) << m;
  }
}

}  // namespace
