// The core instance: data directory, and the small utilities the flows share.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "scratch_dir.h"
#include "vsm_si.h"

namespace {

int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(SystemInstance, CreatesTheDataDirectoryOnce) {
  ScratchDir dir;
  LogCapture log;
  std::string db = (dir.path() / ".vessomar/dbase/vsmchat.db").string();
  {
    SystemInstance first;
    EXPECT_EQ(first.getHomePath(), (dir.path() / ".vessomar/").string());
    EXPECT_EQ(first.getDatabasePath(), db);
    EXPECT_TRUE(std::filesystem::exists(db));
  }
  EXPECT_TRUE(log.contains("Directories created " + db));
  EXPECT_TRUE(log.contains("libsodium is UP !"));
  log.clear();
  SystemInstance second;
  EXPECT_TRUE(log.contains("Directories already exist " + db));
  EXPECT_TRUE(log.contains("Opened Database Successfully!"));
}

TEST(SystemInstance, UnwritableDataDirectoryStillConstructs) {
  ScratchDir dir;
  writeFile(dir.path() / ".vessomar", "a file where the directory belongs");
  LogCapture log;
  SystemInstance si;
  EXPECT_TRUE(log.contains("Unable to create"));
  EXPECT_TRUE(log.contains("System instance is unable to initialize 4"));
  EXPECT_FALSE(log.contains("Opened Database Successfully!"));
}

TEST(SystemInstance, GetInstanceIsOneObjectAcrossThreads) {
  ScratchDir dir;
  LogCapture log;
  SystemInstance* seen[4] = {};
  std::vector<std::thread> threads;
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = &SystemInstance::getInstance(); });
  for (auto& t : threads) t.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(log.count("libsodium is UP !"), 1);
}

TEST(SystemInstance, ExpiryTimers) {
  ScratchDir dir;
  SystemInstance si;
  LogCapture log;
  struct Case {
    vsm_timers_t type;
    std::optional<uint32_t> minutes;
    int64_t offset;
  } cases[] = {
      {VSM_TIMER_TYPE_SPLITKEYS_SESSION, std::nullopt, 900},
      {VSM_TIMER_TYPE_CUSTOM_SPLITKEYS_SESSION, 10u, 600},
      {VSM_TIMER_TYPE_CUSTOM_SPLITKEYS_SESSION, std::nullopt, 0},
      // The product wraps as a 32-bit unsigned number.
      {VSM_TIMER_TYPE_CUSTOM_SPLITKEYS_SESSION, 71582789u, 71582789ll * 60 - 4294967296ll},
      {VSM_TIMER_TYPE_NONE, 5u, 0},
      {VSM_TIMER_TYPE_LAST, 5u, 0},
  };
  for (const Case& c : cases) {
    int64_t before = now();
    int64_t got = si.setExpiryTimer(c.type, c.minutes);
    int64_t after = now();
    EXPECT_GE(got, before + c.offset);
    EXPECT_LE(got, after + c.offset);
  }
  EXPECT_EQ(log.count("Invalid timer type"), 2);

  EXPECT_FALSE(si.isExpired(now() + 60));
  EXPECT_TRUE(si.isExpired(now() - 1));
  EXPECT_TRUE(si.isExpired(0));
  EXPECT_TRUE(log.contains("expired 1"));
}

TEST(SystemInstance, TextUtilities) {
  ScratchDir dir;
  SystemInstance si;

  struct Split {
    std::string text;
    std::vector<std::string> pieces;
  } splits[] = {
      {"a;;b;", {"a", "b"}}, {"", {}}, {"abc", {"abc"}}, {";x;;y", {"x", "y"}}};
  for (const Split& s : splits) {
    std::vector<std::string> list{"kept"};
    si.splitString(list, s.text, ";");
    std::vector<std::string> expected{"kept"};
    expected.insert(expected.end(), s.pieces.begin(), s.pieces.end());
    EXPECT_EQ(list, expected) << s.text;
  }

  std::string id = si.genUUID(5);
  EXPECT_EQ(id.size(), 5u);
  EXPECT_EQ(id.find_first_not_of(
                "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"),
            std::string::npos);
  EXPECT_EQ(si.genUUID(0), "");
  EXPECT_EQ(si.genUUID(-3), "");

  EXPECT_TRUE(si.containsChatVersion("From: x\nChat-Version: 1.0\nTo: y"));
  EXPECT_FALSE(si.containsChatVersion("chat-version: 1.0"));
  EXPECT_FALSE(si.isErrorCode(""));
  EXPECT_TRUE(si.isErrorCode("0123"));
  EXPECT_FALSE(si.isErrorCode("12a"));

  for (const char* name : {"a.txt", "..x", "x..", ".hidden"}) EXPECT_TRUE(si.isPlainFileName(name));
  for (const char* name : {"", ".", "..", "../a", "a/b", "/abs", "a\\b", "dir/"}) {
    EXPECT_FALSE(si.isPlainFileName(name)) << name;
  }
  EXPECT_FALSE(si.isPlainFileName(std::string("re\0.txt", 7)));
}

TEST(SystemInstance, FilesAndDirectories) {
  ScratchDir dir;
  SystemInstance si;
  LogCapture log;

  std::string image(std::string("\x89PNG\0\xFF", 6));
  si.saveImageToFile("img.png", image);
  std::vector<uint8_t> read = si.readImageFile("img.png");
  EXPECT_EQ(std::string(read.begin(), read.end()), image);
  EXPECT_TRUE(si.readImageFile("missing.png").empty());
  si.saveImageToFile("no/such/dir/img.png", image);
  EXPECT_TRUE(log.contains("Error saving image file: no/such/dir/img.png"));

  std::filesystem::create_directories("tree/a");
  writeFile("tree/a/f", "x");
  si.deleteFile("tree");
  EXPECT_TRUE(log.contains("Path is not a file: tree"));
  EXPECT_TRUE(std::filesystem::exists("tree/a/f"));
  si.deleteFile("tree/a/f");
  EXPECT_TRUE(log.contains("Successfully deleted file: tree/a/f"));
  si.deleteFile("tree/a/f");
  EXPECT_TRUE(log.contains("File does not exist: tree/a/f"));

  writeFile("tree/a/g", "y");
  si.deleteDirectoryRecursively("tree");
  EXPECT_TRUE(log.contains("Successfully deleted: 3 items from: tree"));
  EXPECT_FALSE(std::filesystem::exists("tree"));
  si.deleteDirectoryRecursively("tree");
  EXPECT_TRUE(log.contains("Directory does not exist: tree"));
}

}  // namespace
