// The outside programs of README.md ("Using the core from a C++ program"),
// built as the README says from the programs, the CMakeLists.txt and the
// commands read from README.md itself, then run. The backup tool, built
// with CMake and without, backs up a data folder and restores it elsewhere,
// and a failure shows the core's error lines; built without CMake it is
// also built from a fresh copy of the checkout, from the recipe's first
// command on. The group caller prints an array that a member's program
// takes as the "pdu" of the group's message. So the recipes a caller of the
// core follows cannot drift from what builds.
//
// The programs live in <scratch>/vsm-backup/ and <scratch>/vsm-group/
// beside <scratch>/vessomar-core, the layout the README's recipes assume.
// For the build with CMake that is the checkout itself; for the fresh
// build, a copy of it without its build folders; for the other builds
// without CMake, a folder whose app/ and platform/ are the checkout's and
// whose build/ is this build's, so that the recipe links the library this
// build made.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "chat_peer.h"
#include "request_lines.h"
#include "scratch_dir.h"
#include "state_files.h"
#include "vsm.h"
#include "vsm_si.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kHeading = "## Using the core from a C++ program";

// The README's fenced blocks below kHeading (up to the next "## "), each as
// its language tag and its text.
struct Block {
  std::string language;
  std::string text;
};

std::vector<Block> sectionBlocks(const std::string& readme) {
  std::vector<Block> blocks;
  const size_t start = readme.find(std::string("\n") + kHeading + "\n");
  if (start == std::string::npos) return blocks;
  const size_t end = readme.find("\n## ", start + 1);
  const std::string section = readme.substr(start, end - start);
  size_t at = 0;
  while ((at = section.find("\n```", at)) != std::string::npos) {
    const size_t tagEnd = section.find('\n', at + 1);
    const size_t close = section.find("\n```", tagEnd);
    if (tagEnd == std::string::npos || close == std::string::npos) break;
    blocks.push_back({section.substr(at + 4, tagEnd - at - 4),
                      section.substr(tagEnd + 1, close - tagEnd)});
    at = section.find('\n', close + 1);
    if (at == std::string::npos) break;
  }
  return blocks;
}

// The first block of the language whose text contains `marker` and, when
// `without` is given, not `without`; "" if none.
std::string block(const std::vector<Block>& blocks, const std::string& language,
                  const std::string& marker, const std::string& without = "") {
  for (const Block& b : blocks) {
    if (b.language == language && b.text.find(marker) != std::string::npos &&
        (without.empty() || b.text.find(without) == std::string::npos)) {
      return b.text;
    }
  }
  return std::string();
}

// The markers of the README's blocks.
constexpr const char* kLibraryBuild = "--target vsmcore";  // in the checkout, without CMake
constexpr const char* kBackupBuild = "-o vsm-backup ";     // the backup tool, without CMake
constexpr const char* kGroupBuild = "-o vsm-group ";       // the group caller, without CMake

struct Outcome {
  int status = -1;  // the exit status, -1 when the command did not exit
  std::string output;  // standard output and standard error together
};

// Runs argv in dir with `env` added to the environment.
Outcome run(const fs::path& dir, const std::vector<std::string>& argv,
        const std::vector<std::pair<std::string, std::string>>& env = {}) {
  Outcome result;
  int out[2];
  if (pipe(out) != 0) return result;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(out[1], STDERR_FILENO);
    close(out[0]);
    close(out[1]);
    if (chdir(dir.c_str()) != 0) _exit(126);
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(out[1]);
  char buffer[4096];
  for (ssize_t n; (n = read(out[0], buffer, sizeof(buffer))) > 0;) result.output.append(buffer, n);
  close(out[0]);
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
    result.status = WEXITSTATUS(status);
  }
  return result;
}

// A shell command of the README, run by sh in dir.
Outcome runShell(const fs::path& dir, const std::string& command,
             const std::vector<std::pair<std::string, std::string>>& env = {}) {
  return run(dir, {"/bin/sh", "-ec", command}, env);
}

class ReadmeProgram : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef VSM_SANITIZED_BUILD
    GTEST_SKIP() << "the README's recipe builds against the normal build's library; this "
                    "sanitizer's library needs its own flags, so the normal pass builds it";
#endif
    const std::string readme = readFile(VSM_README_PATH);
    ASSERT_FALSE(readme.empty()) << "cannot read " << VSM_README_PATH;
    blocks_ = sectionBlocks(readme);
    ASSERT_FALSE(blocks_.empty()) << "README.md has no blocks under \"" << kHeading << "\"";
    const std::string lists = block(blocks_, "cmake", "vessomar::core");
    const std::string program = block(blocks_, "cpp", "VessomarBackup");
    const std::string group = block(blocks_, "cpp", "vsm_add_new_group");
    ASSERT_FALSE(lists.empty()) << "README.md shows no CMakeLists.txt linking vessomar::core";
    ASSERT_FALSE(program.empty()) << "README.md shows no backup tool";
    ASSERT_FALSE(group.empty()) << "README.md shows no group caller";
    writeFile(tool_ / "CMakeLists.txt", lists);
    writeFile(tool_ / "vsm-backup.cpp", program);
    writeFile(group_ / "vsm-group.cpp", group);
  }

  // A running program's data folder with a vault and, when `group`, the
  // images of group 40.
  void makeDataFolder(const fs::path& working, bool group = true) {
    fs::create_directories(working);
    const fs::path previous = fs::current_path();
    fs::current_path(working);
    {
      SystemInstance si;
      ASSERT_EQ(si.setConfig("user_id", "me"), VSM_SUCCESS);
      if (group) {
        ASSERT_GT(si.vsm_add_new_group(40, "Team").size(), 2u);
      }
    }
    fs::current_path(previous);
  }

  // <scratch>/vessomar-core as the checkout with this build's library in
  // its build/, as the recipes without CMake expect after their first
  // command.
  void linkCheckoutToThisBuild() {
    fs::create_directories(core_);
    fs::create_directory_symlink(fs::path(VSM_SOURCE_DIR) / "app", core_ / "app");
    fs::create_directory_symlink(fs::path(VSM_SOURCE_DIR) / "platform", core_ / "platform");
    fs::create_directory_symlink(fs::path(VSM_CORE_LIBRARY).parent_path(), core_ / "build");
    ASSERT_EQ(fs::path(VSM_CORE_LIBRARY).filename(), "libvsmcore.a");
  }

  // Runs the README's command marked `marker` in dir; it must succeed.
  void build(const fs::path& dir, const std::string& marker, const std::string& without = "") {
    const std::string command = block(blocks_, "sh", marker, without);
    ASSERT_FALSE(command.empty()) << "README.md shows no command with \"" << marker << "\"";
    // The README's command as written; only the number of parallel jobs
    // comes from the environment, as ctest counts them for this test: the
    // command asks nproc, which takes OMP_NUM_THREADS for the count.
    const Outcome built = runShell(dir, command, {{"OMP_NUM_THREADS", "3"}});
    ASSERT_EQ(built.status, 0) << command << built.output;
  }

  // Backs up a data folder with the built program, restores it elsewhere
  // and finds there what the data folder holds; a folder with no data
  // fails with the core's reason.
  void backUpAndRestore(const fs::path& program) {
    const fs::path working = scratch_.path() / "chat";
    makeDataFolder(working);
    const fs::path archive = scratch_.path() / "chat.tar";
    const Outcome backup = run(tool_, {program.string(), "backup", working.string(), archive.string()});
    ASSERT_EQ(backup.status, 0) << backup.output;
    EXPECT_EQ(backup.output, "");
    ASSERT_TRUE(fs::is_regular_file(archive));

    const fs::path restored = scratch_.path() / "chat2";
    const Outcome restore =
        run(tool_, {program.string(), "restore", archive.string(), restored.string()});
    ASSERT_EQ(restore.status, 0) << restore.output;
    EXPECT_EQ(restore.output, "");
    const std::string sent = ".vessomar/chats/40/sent";
    EXPECT_FALSE(filesIn(working / sent).empty());
    EXPECT_EQ(filesIn(restored / sent), filesIn(working / sent));
    const std::string rows = "SELECT chat_id, type, name, am_i_admin FROM chats;";
    const fs::path db = ".vessomar/dbase/vsmchat.db";
    EXPECT_EQ(dbRows(restored / db, rows), std::vector<std::string>{"40|2|Team|1"});
    EXPECT_EQ(dbValue(restored / db, "SELECT value FROM config WHERE keyname = 'user_id';"),
              "me");

    const Outcome failed = run(tool_, {program.string(), "backup", (scratch_.path() / "nothing").string(),
                                   (scratch_.path() / "nothing.tar").string()});
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.output.rfind("vsm-backup: backup failed\n[1] ", 0), 0u) << failed.output;
    EXPECT_FALSE(fs::exists(scratch_.path() / "nothing.tar"));
  }

  std::vector<Block> blocks_;
  ScratchDir scratch_{false};
  const fs::path tool_ = scratch_.path() / "vsm-backup";
  const fs::path group_ = scratch_.path() / "vsm-group";
  const fs::path core_ = scratch_.path() / "vessomar-core";
};

TEST_F(ReadmeProgram, BuiltWithoutCMake) {
  linkCheckoutToThisBuild();
  build(tool_, kBackupBuild);
  backUpAndRestore(tool_ / "vsm-backup");
}

// A checkout as a clone leaves it: no build folder yet. The recipe's first
// command configures one and builds the library alone.
TEST_F(ReadmeProgram, WithoutCMakeFromAFreshCheckout) {
  fs::create_directories(core_);
  for (const fs::directory_entry& entry : fs::directory_iterator(VSM_SOURCE_DIR)) {
    // Not the build folders, nor the state of a program run in the checkout.
    const std::string name = entry.path().filename().string();
    if (name == ".git" || name == ".vessomar" || name.rfind("build", 0) == 0) continue;
    fs::copy(entry.path(), core_ / name,
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }
  build(core_, kLibraryBuild);
  EXPECT_TRUE(fs::is_regular_file(core_ / "build/libvsmcore.a"));
  EXPECT_FALSE(fs::exists(core_ / "build/vessomar-core"));
  build(tool_, kBackupBuild);
  backUpAndRestore(tool_ / "vsm-backup");
}

TEST_F(ReadmeProgram, BuiltWithCMake) {
  fs::create_directory_symlink(VSM_SOURCE_DIR, core_);
  build(tool_, "cmake -S", kLibraryBuild);
  // The core's own tests are not part of a caller's build; the program is.
  EXPECT_FALSE(fs::exists(tool_ / "build/vessomar/tests"));
  EXPECT_FALSE(fs::exists(tool_ / "build/vessomar/bench"));
  EXPECT_TRUE(fs::is_regular_file(tool_ / "build/vessomar-core"));
  backUpAndRestore(tool_ / "build/vsm-backup");
}

// The group caller sets up a group in a program's working folder and prints
// its message; a member's program takes the printed array, as it stands, as
// the "pdu" of an event 6 and joins the group. Without a vault, and for a
// group made already, it prints the core's answer and exits 1.
TEST_F(ReadmeProgram, GroupCallerBuiltWithoutCMake) {
  linkCheckoutToThisBuild();
  build(group_, kGroupBuild);
  const std::string program = (group_ / "vsm-group").string();

  const fs::path empty = scratch_.path() / "empty";
  fs::create_directories(empty);
  const Outcome noVault = run(group_, {program, empty.string(), "40", "Team"});
  EXPECT_EQ(noVault.status, 1);
  EXPECT_EQ(noVault.output, "vsm-group: no group message (answer \"1\")\n");

  const fs::path working = scratch_.path() / "chat";
  makeDataFolder(working, false);
  const Outcome made = run(group_, {program, working.string(), "40", "Team"});
  ASSERT_EQ(made.status, 0) << made.output;
  ASSERT_EQ(made.output.rfind("[8,10,", 0), 0u) << made.output;
  ASSERT_EQ(made.output.back(), '\n');
  const std::string pdu = made.output.substr(0, made.output.size() - 1);
  // One number 0 to 255 per byte, as the program's own notifications write
  // them.
  ASSERT_EQ(pdu.back(), ']');
  std::istringstream numbers(pdu.substr(1, pdu.size() - 2) + ",");
  for (std::string n; std::getline(numbers, n, ',');) {
    ASSERT_TRUE(!n.empty() && n.size() <= 3 && n.find_first_not_of("0123456789") == n.npos &&
                std::stoi(n) <= 255)
        << pdu;
  }
  EXPECT_EQ(dbRows(working / ".vessomar/dbase/vsmchat.db",
                   "SELECT chat_id, type, name, am_i_admin, is_vessmar_protected FROM chats;"),
            std::vector<std::string>{"40|2|Team|1|1"});

  const Outcome again = run(group_, {program, working.string(), "40", "Team"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.output, "vsm-group: no group message (answer \"25\")\n");

  ChatPeer member(14, 0);
  member.event(1, 0, "", "Me", "member-id");
  ASSERT_EQ(member.call("startEventLoop", "{}"), "Native event loop started");
  constexpr int kSeqno = 100;
  member.core().send(requestLine(
      "produceEvent",
      R"({"eventType":6,"mID":"","mName":"Team","msgId":0,"fromId":0,"chatId":14,"pCode":"",)"
      R"("filePath":"","fileName":"","direction":0,"pdu":)" + pdu + "}",
      kSeqno));
  const std::vector<Notification> notes = member.settle();
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].code, 3);  // the vault
  EXPECT_EQ(notes[1].code, VSM_APP_STATUS_GROUP_ADD_ACCEPTED);
  EXPECT_EQ(notes[1].chatId, 14);
  EXPECT_EQ(notes[1].seqNo, kSeqno);
  EXPECT_EQ(dbRows(member.dir() / ".vessomar/dbase/vsmchat.db",
                   "SELECT chat_id, type, name, am_i_admin, is_vessmar_protected FROM chats;"),
            std::vector<std::string>{"14|2|Team|0|1"});
}

}  // namespace
