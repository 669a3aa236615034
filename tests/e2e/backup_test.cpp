// Backups of running programs' state, taken by a program beside them, and a
// state restored into another folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "VessomarProtocol.pb.h"
#include "chat_peer.h"
#include "chat_relay.h"
#include "core_process.h"
#include "scratch_dir.h"
#include "state_files.h"
#include "vsm_backup.h"

namespace fs = std::filesystem;

namespace {

constexpr int kOwnerChat = 100;  // the owner's id of the chat
constexpr int kPeerChat = 200;   // the peer's id of the same chat

bool isNotification(const std::string& line, int code, int seqno) {
  std::optional<Notification> note = parseNotification(line);
  return note && note->code == code && note->seqNo == seqno;
}

TEST(BackupWhileRunning, EverySnapshotRestoresToASoundDatabase) {
  ScratchDir coreDir(false);
  ScratchDir work(false);
  CoreProcess core(coreDir.path());
  core.send(produceEventRequest(1, 0, 1, "Me", "", "me-id", "pw"));
  ASSERT_TRUE(core.call(R"({"jsonrpc":"2.0","method":"startEventLoop","params":{},"seqno":2})", 2));
  ASSERT_TRUE(core.waitFor([](const std::string& l) { return isNotification(l, 3, 1); }));

  // Every set-up writes images and a dozen rows; the message that does not
  // parse at the end answers 1 once every event before it was handled. A
  // backup follows each line the program writes, while its loop goes on
  // with the next events, and no set-up may fail for it.
  constexpr int kPeers = 20;
  for (int i = 1; i <= kPeers; ++i) core.send(produceEventRequest(5, 100 + i, 10 + i, "Peer"));
  core.send(produceEventRequest(6, 100, 99, "Peer", "\x08"));
  const fs::path home = coreDir.path() / ".vessomar";
  int taken = 0;
  for (bool done = false; !done;) {
    std::optional<std::string> line = core.readLine(std::chrono::seconds(60));
    ASSERT_TRUE(line) << "after " << taken << " backups";
    done = isNotification(*line, 1, 99);
    std::optional<Notification> note = parseNotification(*line);
    EXPECT_FALSE(!done && note && note->code == 1) << *line;
    VessomarBackup backup((work.path() / ("b" + std::to_string(taken++) + ".tar")).string());
    backup.createBackup((home / "dbase/vsmchat.db").string(), (home / "chats").string());
    ASSERT_TRUE(backup.close()) << taken;
  }
  EXPECT_GE(taken, 2);

  for (int i = 0; i < taken; ++i) {
    const fs::path out = work.path() / ("r" + std::to_string(i));
    ASSERT_TRUE(VessomarBackup::extractBackup(
        (work.path() / ("b" + std::to_string(i) + ".tar")).string(), out.string()))
        << i;
    const fs::path db = out / ".vessomar/dbase/vsmchat.db";
    EXPECT_EQ(dbValue(db, "PRAGMA integrity_check;"), "ok") << i;
    EXPECT_EQ(dbValue(db, "SELECT value FROM config WHERE keyname = 'user_id';"), "me-id") << i;
    EXPECT_LE(std::stoi(dbValue(db, "SELECT COUNT(*) FROM chats;")), kPeers) << i;
  }
  EXPECT_EQ(dbValue(home / "dbase/vsmchat.db", "SELECT COUNT(*) FROM chats;"),
            std::to_string(kPeers));
}

// A separate backup program (tests/drivers/backup_driver.cpp) backing up
// folders in a loop until its input ends.
class BackupLoop {
 public:
  BackupLoop(const fs::path& archive, const std::vector<fs::path>& folders) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::close(in[1]);
      ::close(out[0]);
      std::vector<std::string> args = {VSM_BACKUP_DRIVER, archive.string()};
      for (const fs::path& folder : folders) args.push_back(folder.string());
      std::vector<char*> argv;
      for (std::string& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      ::execv(VSM_BACKUP_DRIVER, argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
  }
  ~BackupLoop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (input_ >= 0) ::close(input_);
    if (output_ >= 0) ::close(output_);
  }

  // Ends the loop after its round; "<backups> <failed>".
  std::string stop() {
    ::close(input_);
    input_ = -1;
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = ::read(output_, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_ || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      text += " (the driver failed)";
    }
    pid_ = -1;
    return text;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
};

// Two programs with a protected chat between them, driven as a chat client
// drives them: the owner protects files for the chat, the peer opens them.
class TwoPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    relay_.connect(owner_.core(), kOwnerChat, peer_.core(), kPeerChat);
    start(owner_);
    start(peer_);
    owner_.event(5, kOwnerChat, "", "Peer");
    Notification request = onlyNote(owner_.settle(), 8);
    Notification accepted = onlyNote(deliver(owner_, request, peer_), 8);
    Notification complete = onlyNote(deliver(peer_, accepted, owner_), 10);
    onlyNote(deliver(owner_, complete, peer_), 11);
  }

  static void start(ChatPeer& side) {
    EXPECT_EQ(side.call("startEventLoop", "{}"), "Native event loop started");
    side.event(1, 0, "", "Me", "me-" + std::to_string(side.chat()));
    onlyNote(side.settle(), 3);
  }

  // Hands a message to the other side as the chat client does; what that
  // side raised in turn.
  std::vector<Notification> deliver(ChatPeer& from, const Notification& note, ChatPeer& to,
                                    ChatRelay* relay = nullptr) {
    EXPECT_TRUE((relay != nullptr ? *relay : relay_).deliver(from.core(), note))
        << "code " << note.code;
    return to.settle();
  }

  // `owner` protects docs/<name> of its folder; the container's path.
  static std::string protect(ChatPeer& owner, const std::string& name) {
    writeFile(owner.dir() / "docs" / name, "the content of " + name);
    const std::string folder = jsonQuoted((owner.dir() / "docs").string());
    return owner.member("encryptFile",
                        R"({"chatId":100,"filePath":)" + folder + R"(,"fileName":)" +
                            jsonQuoted(name) + R"(,"deleteInputFile":false})",
                        "encryptedFile");
  }

  // The peer opens its copy of the container protected from docs/<name>:
  // the answer, and the opened file checked against the original when
  // there is one.
  std::string peerOpens(const fs::path& container, const std::string& name) {
    const fs::path plain = opened(container);
    fs::remove(plain);
    const std::string answer = peer_.openReceived(kPeerChat, container);
    if (answer == plain.string()) {
      EXPECT_EQ(readFile(plain), "the content of " + name);
    }
    return answer;
  }

  // Where the peer's open puts the file of a container.
  std::string opened(const fs::path& container) {
    return (peer_.dir() / "inbox" / container.filename().stem()).string();
  }

  std::string revoke(ChatPeer& owner, const std::string& container) {
    return owner.call("revokeMsg", R"({"chatId":100,"fileName":)" + jsonQuoted(container) + "}");
  }

  static constexpr const char* kRights = R"("allowDownload":1,"allowForward":0,"accessTime":5)";

  ChatPeer owner_{kOwnerChat, 1000};
  ChatPeer peer_{kPeerChat, 5000};
  ChatRelay relay_;
  ScratchDir work_{false};
};

// A backup program beside both programs changes no answer: every protect
// gives a container, every first points reach the peer, every revocation
// holds.
TEST_F(TwoPeers, EveryAnswerHoldsWhileABackupLoopRuns) {
  BackupLoop loop(work_.path() / "loop.tar", {owner_.dir(), peer_.dir()});
  constexpr int kRounds = 25;
  std::vector<std::string> containers;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string name = "file" + std::to_string(round) + ".txt";
    const std::string container = protect(owner_, name);
    ASSERT_FALSE(container.empty());
    EXPECT_EQ(owner_.call("setConfiguration",
                          R"({"key":"round","value":")" + std::to_string(round) + R"("})"),
              "true");
    EXPECT_TRUE(deliver(owner_, owner_.grantPoints(kOwnerChat, container, kRights), peer_).empty());
    EXPECT_EQ(peerOpens(container, name), opened(container));

    EXPECT_EQ(revoke(owner_, container), "true");
    EXPECT_TRUE(deliver(owner_, onlyNote(owner_.take(), 22), peer_).empty());
    EXPECT_EQ(peerOpens(container, name), "SPLITKEYS_REVOKED");
    containers.push_back(container);
  }
  int backups = 0, failed = -1;
  const std::string outcome = loop.stop();
  ASSERT_EQ(std::sscanf(outcome.c_str(), "%d %d", &backups, &failed), 2) << outcome;
  EXPECT_GT(backups, 0);
  EXPECT_EQ(failed, 0) << outcome;

  // Every revocation holds, on both sides.
  for (const std::string& container : containers) {
    EXPECT_EQ(peerOpens(container, ""), "SPLITKEYS_REVOKED") << container;
  }
  EXPECT_FALSE(owner_.sawFailure());
  EXPECT_FALSE(peer_.sawFailure());
  EXPECT_EQ(dbValue(owner_.dir() / ".vessomar/dbase/vsmchat.db",
                    "SELECT COUNT(*) FROM SentSplitKeys WHERE revoked = 1;"),
            std::to_string(kRounds));
}

// The owner's state, backed up while it runs and restored into another
// folder after the first is gone (a new disk, a new account): the program
// started there opens its own files, answers the peer and protects anew.
TEST_F(TwoPeers, ARestoredStateWorksInAnotherFolder) {
  const std::string first = protect(owner_, "first.txt");
  ASSERT_FALSE(first.empty());
  EXPECT_TRUE(deliver(owner_, owner_.grantPoints(kOwnerChat, first, kRights), peer_).empty());
  EXPECT_EQ(peerOpens(first, "first.txt"), opened(first));

  const fs::path archive = work_.path() / "owner.tar";
  {
    const fs::path home = owner_.dir() / ".vessomar";
    VessomarBackup backup(archive.string());
    EXPECT_TRUE(
        backup.createBackup((home / "dbase/vsmchat.db").string(), (home / "chats").string()));
    ASSERT_TRUE(backup.close());
  }
  owner_.kill();
  fs::remove_all(owner_.dir() / ".vessomar");

  // The new folder's program has made a data folder of its own (it answers
  // once it has): the restore goes over it.
  ChatPeer moved(kOwnerChat, 3000);
  EXPECT_NE(moved.call("version", "{}"), "");
  moved.kill();
  ASSERT_TRUE(VessomarBackup::extractBackup(archive.string(), moved.dir().string()));
  moved.restart();
  EXPECT_EQ(moved.call("startEventLoop", "{}"), "Native event loop started");
  ChatRelay relay;
  relay.connect(moved.core(), kOwnerChat, peer_.core(), kPeerChat);

  // The owner opens its own file.
  fs::create_directories(moved.dir() / "docs");
  const fs::path copy = moved.dir() / "docs" / fs::path(first).filename();
  fs::copy_file(first, copy);
  EXPECT_EQ(moved.member("decryptFile",
                         R"({"chatId":100,"filePath":)" +
                             jsonQuoted((moved.dir() / "docs").string()) + R"(,"fileName":)" +
                             jsonQuoted(copy.filename().string()) + R"(,"direction":1})",
                         "decryptedFile"),
            (moved.dir() / "docs" / copy.stem()).string());
  EXPECT_EQ(readFile(moved.dir() / "docs" / copy.stem()), "the content of first.txt");

  // The peer's access runs out: the restored owner answers its request.
  peer_.exec("UPDATE ReceivedSplitKeys SET expiry_time = 1");
  EXPECT_EQ(peerOpens(first, "first.txt"), "SPLITKEYS_EXPIRED");
  const Notification renewal = onlyNote(peer_.take(), 20);
  const Notification answer = onlyNote(deliver(peer_, renewal, moved, &relay), 21);
  EXPECT_TRUE(deliver(moved, answer, peer_, &relay).empty());
  EXPECT_EQ(peerOpens(first, "first.txt"), opened(first));

  // A new protect, opened by the peer.
  const std::string second = protect(moved, "second.txt");
  ASSERT_FALSE(second.empty());
  const Notification points = moved.grantPoints(kOwnerChat, second, kRights);
  EXPECT_TRUE(deliver(moved, points, peer_, &relay).empty());
  EXPECT_EQ(peerOpens(second, "second.txt"), opened(second));
  EXPECT_FALSE(moved.sawFailure());
}

// Rows the owner's program deleted leave a sequence above its table's
// largest key: such a state restores and protects anew. A state whose
// sequence stands at the largest key, from which the program protects
// nothing more, is refused and leaves the folder as it was.
TEST_F(TwoPeers, AStateWithNoRowKeysLeftIsRefused) {
  ASSERT_FALSE(protect(owner_, "first.txt").empty());
  ASSERT_FALSE(protect(owner_, "second.txt").empty());
  owner_.exec("DELETE FROM Files WHERE file_id = 2");
  const fs::path home = owner_.dir() / ".vessomar";
  const auto backUp = [&home](const fs::path& archive) {
    VessomarBackup backup(archive.string());
    EXPECT_TRUE(
        backup.createBackup((home / "dbase/vsmchat.db").string(), (home / "chats").string()));
    EXPECT_TRUE(backup.close());
  };
  const fs::path sound = work_.path() / "sound.tar";
  backUp(sound);
  owner_.exec("UPDATE sqlite_sequence SET seq = 9223372036854775807 WHERE name = 'Files'");
  EXPECT_EQ(protect(owner_, "third.txt"), "");
  const fs::path full = work_.path() / "full.tar";
  backUp(full);

  ChatPeer moved(kOwnerChat, 3000);
  EXPECT_NE(moved.call("version", "{}"), "");
  moved.kill();
  ASSERT_TRUE(VessomarBackup::extractBackup(sound.string(), moved.dir().string()));
  const std::map<std::string, std::string> restored = snapshot(moved.dir());
  EXPECT_FALSE(VessomarBackup::extractBackup(full.string(), moved.dir().string()));
  EXPECT_EQ(snapshot(moved.dir()), restored);

  moved.restart();
  EXPECT_EQ(moved.call("startEventLoop", "{}"), "Native event loop started");
  EXPECT_FALSE(protect(moved, "third.txt").empty());
  EXPECT_EQ(dbValue(moved.dir() / ".vessomar/dbase/vsmchat.db", "SELECT max(file_id) FROM Files;"),
            "3");
  EXPECT_FALSE(moved.sawFailure());
}

// Both sides go back to backups older than a file the owner protected
// and shared (what the README warns of). The peer asks for the file
// again, and the owner answers. The owner holds no record of it: it
// answers the peer's renewal request with "no record", and the peer
// records the file deleted for good; protected again, it opens anew.
TEST_F(TwoPeers, AnOlderBackupEndsTheFilesProtectedSince) {
  const auto backUp = [this](ChatPeer& side) {
    const fs::path home = side.dir() / ".vessomar";
    const fs::path archive = work_.path() / (std::to_string(side.chat()) + ".tar");
    VessomarBackup backup(archive.string());
    EXPECT_TRUE(
        backup.createBackup((home / "dbase/vsmchat.db").string(), (home / "chats").string()));
    EXPECT_TRUE(backup.close());
    return archive;
  };
  // Goes back to the archive; a relay between the restarted side and the
  // other.
  const auto restore = [this](ChatPeer& side, const fs::path& archive, ChatRelay& relay) {
    side.kill();
    ASSERT_TRUE(VessomarBackup::extractBackup(archive.string(), side.dir().string()));
    side.restart();
    EXPECT_EQ(side.call("startEventLoop", "{}"), "Native event loop started");
    relay.connect(owner_.core(), kOwnerChat, peer_.core(), kPeerChat);
  };
  const fs::path ownersArchive = backUp(owner_);
  const fs::path peersArchive = backUp(peer_);
  const std::string later = protect(owner_, "later.txt");
  ASSERT_FALSE(later.empty());
  EXPECT_TRUE(deliver(owner_, owner_.grantPoints(kOwnerChat, later, kRights), peer_).empty());
  EXPECT_EQ(peerOpens(later, "later.txt"), opened(later));

  // The peer, back before it received the file, asks for it again.
  ChatRelay toRestoredPeer;
  restore(peer_, peersArchive, toRestoredPeer);
  EXPECT_EQ(peerOpens(later, "later.txt"), "SPLITKEYS_EXPIRED");
  const Notification request = onlyNote(peer_.take(), 20);
  const Notification answer = onlyNote(deliver(peer_, request, owner_, &toRestoredPeer), 21);
  EXPECT_TRUE(deliver(owner_, answer, peer_, &toRestoredPeer).empty());
  EXPECT_EQ(peerOpens(later, "later.txt"), opened(later));

  ChatRelay relay;
  restore(owner_, ownersArchive, relay);
  const fs::path container = later;
  EXPECT_EQ(owner_.member("decryptFile",
                          R"({"chatId":100,"filePath":)" +
                              jsonQuoted(container.parent_path().string()) + R"(,"fileName":)" +
                              jsonQuoted(container.filename().string()) + R"(,"direction":1})",
                          "decryptedFile"),
            "");

  peer_.exec("UPDATE ReceivedSplitKeys SET expiry_time = 1");
  EXPECT_EQ(peerOpens(later, "later.txt"), "SPLITKEYS_EXPIRED");
  const Notification renewal = onlyNote(peer_.take(), 20);
  const Notification noRecord = onlyNote(deliver(peer_, renewal, owner_, &relay), 32);
  EXPECT_TRUE(deliver(owner_, noRecord, peer_, &relay).empty());
  EXPECT_EQ(peerOpens(later, "later.txt"), "SPLITKEYS_DELETED");
  EXPECT_TRUE(peer_.take().empty());

  // What the README advises: the owner protects the file again, and the
  // new container opens at the peer.
  const std::string again = protect(owner_, "later.txt");
  ASSERT_FALSE(again.empty());
  EXPECT_NE(fs::path(again).filename(), fs::path(later).filename());
  EXPECT_TRUE(
      deliver(owner_, owner_.grantPoints(kOwnerChat, again, kRights), peer_, &relay).empty());
  EXPECT_EQ(peerOpens(again, "later.txt"), opened(again));
  EXPECT_EQ(peerOpens(later, "later.txt"), "SPLITKEYS_DELETED");
}

// Runs the program in `dir` until it stored `marker` in its configuration,
// then kills it.
void runAndKill(const fs::path& dir, const std::string& marker) {
  CoreProcess core(dir);
  const std::optional<std::string> answer = core.call(
      R"({"jsonrpc":"2.0","method":"setConfiguration","params":{"key":"marker","value":")" +
          marker + R"("},"seqno":1})",
      1);
  ASSERT_TRUE(answer && answer->find("true") != std::string::npos) << answer.value_or("none");
  ::kill(core.pid(), SIGKILL);
}

std::string markerOf(const fs::path& dir) {
  return dbValue(dir / ".vessomar/dbase/vsmchat.db",
                 "SELECT value FROM config WHERE keyname = 'marker';");
}

// A program killed in WAL mode leaves a log beside its database that
// SQLite would play into any database put there: a restore over it is
// refused until the log went into its own database. A state backed up in
// WAL mode is restored in rollback-journal mode, so a program run on it
// and killed leaves no log, and a restore over it goes through.
TEST(RestoreAndLogs, ALogOfAKilledProgramIsNeverPlayedIntoARestoredState) {
  ScratchDir source(false), target(false), work(false);
  const fs::path archive = work.path() / "wal.tar";
  runAndKill(source.path(), "the archive's");
  dbExec(source.path() / ".vessomar/dbase/vsmchat.db", "PRAGMA journal_mode=WAL;");
  {
    const fs::path home = source.path() / ".vessomar";
    VessomarBackup backup(archive.string());
    ASSERT_TRUE(
        backup.createBackup((home / "dbase/vsmchat.db").string(), (home / "chats").string()));
    ASSERT_TRUE(backup.close());
  }

  const fs::path db = target.path() / ".vessomar/dbase/vsmchat.db";
  const fs::path log = db.string() + "-wal";
  runAndKill(target.path(), "before WAL mode");
  dbExec(db, "PRAGMA journal_mode=WAL;");
  runAndKill(target.path(), "killed in WAL mode");
  ASSERT_TRUE(fs::exists(log) && fs::file_size(log) > 0);
  const std::map<std::string, std::string> before = snapshot(target.path());
  EXPECT_FALSE(VessomarBackup::extractBackup(archive.string(), target.path().string()));
  EXPECT_EQ(snapshot(target.path()), before);

  // The way out the README gives: the log goes into its own database.
  dbExec(db, "PRAGMA journal_mode=DELETE;");
  EXPECT_FALSE(fs::exists(log));
  EXPECT_EQ(markerOf(target.path()), "killed in WAL mode");
  ASSERT_TRUE(VessomarBackup::extractBackup(archive.string(), target.path().string()));
  EXPECT_EQ(markerOf(target.path()), "the archive's");
  EXPECT_EQ(dbValue(db, "PRAGMA journal_mode;"), "delete");

  runAndKill(target.path(), "since the restore");
  EXPECT_FALSE(fs::exists(log));
  ASSERT_TRUE(VessomarBackup::extractBackup(archive.string(), target.path().string()));
  EXPECT_EQ(markerOf(target.path()), "the archive's");
}

}  // namespace
