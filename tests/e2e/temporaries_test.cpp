// Where the file system has no unnamed files (vfat, exFAT, network shares),
// every new file lives under a temporary name until it is complete. Played
// with a build of the program that makes its files as it would there: the
// user's own file of such a name is never removed, and what an open killed
// half-way left in the user's folder is gone once the program starts again.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>

#include "chat_peer.h"
#include "protected_chat.h"
#include "request_lines.h"
#include "scratch_dir.h"
#include "vsm_crypto.h"

namespace fs = std::filesystem;

namespace {

constexpr int kChat = 7;
// Large enough that the open writes its plaintext in several pieces, with
// time between the first and the naming.
constexpr uint64_t kLargeFile = 64 << 20;
constexpr char kUsersFile[] = ".vsmtmp-A1b2C3d4E5f6";

// Temporaries in `dir`: names of the reserved form, but for the user's own.
std::set<std::string> temporaries(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(".vsmtmp-", 0) == 0 && name != kUsersFile) out.insert(name);
  }
  return out;
}

std::set<std::string> names(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) out.insert(entry.path().filename());
  return out;
}

// Tells when a file of a temporary name in a folder is written to.
class TemporaryWrites {
 public:
  explicit TemporaryWrites(const fs::path& dir)
      : fd_(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    EXPECT_GE(inotify_add_watch(fd_, dir.c_str(), IN_MODIFY), 0);
  }
  ~TemporaryWrites() { close(fd_); }
  TemporaryWrites(const TemporaryWrites&) = delete;
  TemporaryWrites& operator=(const TemporaryWrites&) = delete;

  // Forgets the writes seen so far.
  void drain() {
    alignas(inotify_event) char buffer[4096];
    while (read(fd_, buffer, sizeof(buffer)) > 0) {
    }
  }

  // Waits for the next write to a temporary; false on time-out.
  bool next(std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd ready{fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
      const ssize_t n = read(fd_, buffer, sizeof(buffer));
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0 && std::string(event->name).rfind(".vsmtmp-", 0) == 0) return true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

 private:
  int fd_;
};

TEST(TemporariesWithoutUnnamedFiles, AKilledOpenLeavesNothingAfterTheNextStart) {
  ChatPeer owner(kChat, 0, VSM_CORE_WITHOUT_UNNAMED_FILES);
  ASSERT_NE(owner.call("version", "{}"), "<error>");  // the database is there
  addProtectedChat(owner.dir(), kChat, "sent");
  const fs::path files = owner.dir() / "files";
  const fs::path records = owner.dir() / ".vessomar/temporaries";
  fs::create_directories(files);
  writeFile(files / kUsersFile, "the user's own");
  const std::string digest = writeRandomFile(files / "large.bin", kLargeFile);
  const fs::path container = owner.member(
      "encryptFile",
      R"({"chatId":7,"filePath":)" + jsonQuoted(files.string()) +
          R"(,"fileName":"large.bin","deleteInputFile":false})",
      "encryptedFile");
  ASSERT_TRUE(fs::exists(container)) << container;
  const fs::path output = files / container.stem();
  const std::string open = R"({"chatId":7,"filePath":)" + jsonQuoted(files.string()) +
                           R"(,"fileName":)" + jsonQuoted(container.filename().string()) +
                           R"(,"direction":1})";
  const std::set<std::string> kept = names(files);

  // Killed while the plaintext is being written, the open leaves it under
  // its temporary name. (Should the open win the race, it is played again.)
  TemporaryWrites writes(files);
  bool leftOne = false;
  for (int attempt = 0; attempt < 5 && !leftOne; ++attempt) {
    fs::remove(output);
    writes.drain();
    owner.send("decryptFile", open);
    ASSERT_TRUE(writes.next(std::chrono::seconds(120)));
    owner.kill();
    leftOne = !temporaries(files).empty();
    if (leftOne) {
      EXPECT_FALSE(fs::is_empty(records));
    }
    owner.restart();
    ASSERT_NE(owner.call("version", "{}"), "<error>");
  }
  ASSERT_TRUE(leftOne);
  EXPECT_EQ(names(files), kept);
  EXPECT_EQ(readFile(files / kUsersFile), "the user's own");
  EXPECT_TRUE(fs::is_empty(records));

  // The open then succeeds, and the user's file is still there.
  EXPECT_EQ(owner.member("decryptFile", open, "decryptedFile"), output.string());
  EXPECT_EQ(VsmCrypto().getFileHash(output.string()), digest);
  std::set<std::string> withOutput = kept;
  withOutput.insert(output.filename().string());
  EXPECT_EQ(names(files), withOutput);
  EXPECT_TRUE(fs::is_empty(records));
}

}  // namespace
