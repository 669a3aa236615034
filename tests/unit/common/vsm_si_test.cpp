// The core instance: data directory, and the small utilities the flows share.
#include "vsm_si.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "scratch_dir.h"
#include "vsm_db_table_fixture.h"

namespace fs = std::filesystem;

namespace {

mode_t modeOf(const fs::path& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The first instance is destroyed before the log is cleared, so the "already exist" and "Opened
// Database" lines can only come from the second construction.
TEST(SystemInstance, CreatesTheDataDirectoryOnce) {
  ScratchDir dir;
  LogCapture log;
  std::string db = (dir.path() / ".vessomar/dbase/vsmchat.db").string();
  {
    SystemInstance first;
    // The home path keeps its trailing slash, and the other tests build paths by appending
    // straight onto it, such as getHomePath() + "chats/...".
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
  // A regular file takes the place of the data directory, so creating it fails; the constructor
  // must still return, logging the failure and never opening the database.
  writeFile(dir.path() / ".vessomar", "a file where the directory belongs");
  LogCapture log;
  SystemInstance si;
  EXPECT_TRUE(log.contains("Unable to create"));
  EXPECT_TRUE(log.contains("System instance is unable to initialize 4"));
  EXPECT_FALSE(log.contains("Opened Database Successfully!"));
}

TEST(SystemInstance, DataDirectoryIsPrivateWhateverTheUmask) {
  struct Case {
    mode_t umask;
    bool earlierVersion;  // the folder exists, open to every local user
  } cases[] = {{022, false}, {000, false}, {022, true}, {000, true}};
  for (const Case& c : cases) {
    const std::string where = "umask " + std::to_string(c.umask) +
                              (c.earlierVersion ? ", earlier folder" : ", new folder");
    // umask is process-wide, so it is put back only after the scratch directory is gone, and later
    // tests see the previous mask.
    const mode_t previous = umask(c.umask);
    {
      ScratchDir dir;
      const fs::path home = dir.path() / ".vessomar";
      std::vector<fs::path> folders = {home, home / "dbase", home / "chats", home / "chats/6",
                                       home / "chats/6/received"};
      std::vector<fs::path> files = {home / "dbase/vsmchat.db", home / "chats/6/received/2_1.png"};
      if (c.earlierVersion) {
        writeFile(home / "chats/5/sent/1_1.png", "png");
        writeFile(home / "dbase/vsmchat.db", "");
        fs::create_directories(home / "chats/5/received");
        // "" names home itself, which is already in folders, so only the non-empty names are
        // added.
        for (const char* f :
             {"", "dbase", "chats", "chats/5", "chats/5/sent", "chats/5/received"}) {
          chmod((home / f).c_str(), 0755);
          if (*f) folders.push_back(home / f);
        }
        chmod((home / "dbase/vsmchat.db").c_str(), 0644);
        chmod((home / "chats/5/sent/1_1.png").c_str(), 0644);
        files.push_back(home / "chats/5/sent/1_1.png");
        // A link in the folder is never followed.
        writeFile(dir.path() / "outside.txt", "x");
        chmod((dir.path() / "outside.txt").c_str(), 0644);
        fs::create_symlink(dir.path() / "outside.txt", home / "chats/5/link");
      }

      SystemInstance si;
      ASSERT_TRUE(si.createPrivateDirectories(si.getHomePath() + "chats/6/received/")) << where;
      ASSERT_TRUE(si.saveImageToFile(si.getHomePath() + "chats/6/received/2_1.png", "png"));
      {
        // SQLite gives the journal the database file's mode.
        RawDb raw(si.getDatabasePath());
        // An open write transaction makes SQLite create the rollback journal, whose mode is
        // checked before ROLLBACK leaves config unchanged.
        raw.exec("BEGIN; INSERT INTO config (keyname, value) VALUES ('k', 'v');");
        EXPECT_EQ(modeOf(si.getDatabasePath() + "-journal"), 0600u) << where;
        raw.exec("ROLLBACK;");
      }
      // Every folder, old or new, must end at 0700 and every file at 0600.
      for (const fs::path& f : folders) EXPECT_EQ(modeOf(f), 0700u) << where << ": " << f;
      for (const fs::path& f : files) EXPECT_EQ(modeOf(f), 0600u) << where << ": " << f;
      if (c.earlierVersion) {
        EXPECT_EQ(modeOf(dir.path() / "outside.txt"), 0644u) << where;
        EXPECT_TRUE(fs::is_symlink(home / "chats/5/link")) << where;
        // An image written over one of the earlier version is tightened too.
        chmod((home / "chats/5/sent/1_1.png").c_str(), 0644);
        ASSERT_TRUE(si.saveImageToFile((home / "chats/5/sent/1_1.png").string(), "new"));
        EXPECT_EQ(modeOf(home / "chats/5/sent/1_1.png"), 0600u) << where;
      }
    }
    umask(previous);
  }
}

// Four threads race on getInstance; equal pointers and a single libsodium line show the instance
// was constructed once.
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

// offset is the number of seconds expected past now: the default session is 900, 10 custom minutes
// give 600, and no minutes gives 0. 71582789 × 60 = 4294967340, which is 44 past 2^32, so 32-bit
// arithmetic would give 44. NONE and LAST are invalid, add nothing, and log twice.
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
      // Past 2^32 seconds the period does not wrap: it is what was asked.
      {VSM_TIMER_TYPE_CUSTOM_SPLITKEYS_SESSION, 71582789u, 71582789ll * 60},
      {VSM_TIMER_TYPE_CUSTOM_SPLITKEYS_SESSION, UINT32_MAX, 4294967295ll * 60},
      {VSM_TIMER_TYPE_NONE, 5u, 0},
      {VSM_TIMER_TYPE_LAST, 5u, 0},
  };
  for (const Case& c : cases) {
    int64_t before = now();
    int64_t got = si.setExpiryTimer(c.type, c.minutes);
    int64_t after = now();
    // Bounding by the clock read before and after the call tolerates a second ticking during it.
    EXPECT_GE(got, before + c.offset);
    EXPECT_LE(got, after + c.offset);
  }
  EXPECT_EQ(log.count("Invalid timer type"), 2);

  EXPECT_FALSE(si.isExpired(now() + 60));
  EXPECT_TRUE(si.isExpired(now() - 1));
  // A timestamp of 0 counts as long past, and so as expired.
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
  // splitString appends to the list it is given, keeping "kept", and drops empty pieces: "a;;b;"
  // adds only "a" and "b", and "" adds nothing.
  for (const Split& s : splits) {
    std::vector<std::string> list{"kept"};
    si.splitString(list, s.text, ";");
    std::vector<std::string> expected{"kept"};
    expected.insert(expected.end(), s.pieces.begin(), s.pieces.end());
    EXPECT_EQ(list, expected) << s.text;
  }

  // genUUID returns exactly the requested number of alphanumeric characters, and an empty string
  // for zero or negative lengths.
  std::string id = si.genUUID(5);
  EXPECT_EQ(id.size(), 5u);
  EXPECT_EQ(id.find_first_not_of(
                "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"),
            std::string::npos);
  EXPECT_EQ(si.genUUID(0), "");
  EXPECT_EQ(si.genUUID(-3), "");

  EXPECT_TRUE(si.containsChatVersion("From: x\nChat-Version: 1.0\nTo: y"));
  // The header match is case-sensitive, though it is found on any line of a multi-line text.
  EXPECT_FALSE(si.containsChatVersion("chat-version: 1.0"));
  EXPECT_FALSE(si.isErrorCode(""));
  // Only a non-empty, all-digit string counts, and leading zeros are allowed.
  EXPECT_TRUE(si.isErrorCode("0123"));
  EXPECT_FALSE(si.isErrorCode("12a"));

  for (const char* name : {"a.txt", "..x", "x..", ".hidden", ".vsmtmp", "x.vsmtmp-y"}) {
    EXPECT_TRUE(si.isPlainFileName(name)) << name;
  }

  // These include the largest code point before the surrogates (ED 9F BF) and U+10FFFF (F4 8F BF
  // BF).
  for (const char* text : {"", "plain", "caf\xC3\xA9", "\xE2\x82\xAC 5", "\xF0\x9F\x98\x80",
                           "\xED\x9F\xBF", "\xF4\x8F\xBF\xBF"}) {
    EXPECT_TRUE(SystemInstance::isValidUtf8(text)) << text;
  }
  // These cover a lone continuation byte, overlong forms, truncated sequences, a surrogate, values
  // above U+10FFFF, F5 and FF lead bytes, and a stray trailing continuation byte.
  for (const char* text :
       {"\x80", "\xC0\xAF", "\xC3", "\xE0\x80\xAF", "\xE2\x82", "\xED\xA0\x80", "\xF0\x80\x80\xAF",
        "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "ok\xFF", "\xC3\xA9\x80"}) {
    EXPECT_FALSE(SystemInstance::isValidUtf8(text)) << text;
  }
  // The names of temporaries are refused too.
  for (const char* name : {"", ".", "..", "../a", "a/b", "/abs", "a\\b", "dir/",
                           ".vsmtmp-A1b2C3d4E5f6", ".vsmtmp-x.txt"}) {
    EXPECT_FALSE(si.isPlainFileName(name)) << name;
  }
  // The length constructor keeps the embedded NUL, which must be refused rather than cutting the
  // name short.
  EXPECT_FALSE(si.isPlainFileName(std::string("re\0.txt", 7)));
}

TEST(SystemInstance, FilesAndDirectories) {
  ScratchDir dir;
  SystemInstance si;
  LogCapture log;

  // The NUL and 0xFF bytes check a binary round trip, which is why the length constructor is
  // needed.
  std::string image(std::string("\x89PNG\0\xFF", 6));
  const std::string chat = si.getHomePath() + "chats/7/sent/";
  ASSERT_TRUE(si.createPrivateDirectories(chat));
  si.saveImageToFile(chat + "img.png", image);
  std::vector<uint8_t> read = si.readImageFile(chat + "img.png");
  EXPECT_EQ(std::string(read.begin(), read.end()), image);
  EXPECT_TRUE(si.readImageFile(chat + "missing.png").empty());
  // The parent directory does not exist, so the save fails and logs the path.
  si.saveImageToFile("no/such/dir/img.png", image);
  EXPECT_TRUE(log.contains("Error saving image file: no/such/dir/img.png"));

  std::filesystem::create_directories("tree/a");
  writeFile("tree/a/f", "x");
  // deleteFile refuses a directory and leaves its contents in place.
  si.deleteFile("tree");
  EXPECT_TRUE(log.contains("Path is not a file: tree"));
  EXPECT_TRUE(std::filesystem::exists("tree/a/f"));
  si.deleteFile("tree/a/f");
  EXPECT_TRUE(log.contains("Successfully deleted file: tree/a/f"));
  si.deleteFile("tree/a/f");
  EXPECT_TRUE(log.contains("File does not exist: tree/a/f"));

  // A write that fails half-way (a child under a file-size limit) leaves
  // no cut image, and an earlier image of the name keeps its bytes.
  writeFile("earlier.png", "earlier");
  // Each child caps file size at 1024 bytes and ignores SIGXFSZ, so a 4096-byte write fails with
  // an error instead of killing the process.
  for (const char* name : {"cut.png", "earlier.png"}) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      signal(SIGXFSZ, SIG_IGN);
      const rlimit small{1024, 1024};
      setrlimit(RLIMIT_FSIZE, &small);
      // The exit status is inverted: 0 means saveImageToFile reported failure, which the parent
      // expects.
      _exit(si.saveImageToFile(name, std::string(4096, 'p')) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << name;
  }
  EXPECT_FALSE(fs::exists("cut.png"));
  EXPECT_EQ(readFile("earlier.png"), "earlier");
  ASSERT_TRUE(si.saveImageToFile("earlier.png", "later"));
  EXPECT_EQ(readFile("earlier.png"), "later");

  writeFile("tree/a/g", "y");
  // The count of 3 is tree, tree/a and tree/a/g, since tree/a/f was deleted earlier, so the top
  // directory is counted too.
  si.deleteDirectoryRecursively("tree");
  EXPECT_TRUE(log.contains("Successfully deleted: 3 items from: tree"));
  EXPECT_FALSE(std::filesystem::exists("tree"));
  si.deleteDirectoryRecursively("tree");
  EXPECT_TRUE(log.contains("Directory does not exist: tree"));
}

}  // namespace
