// Programs killed (SIGKILL) at seeded random moments of their heaviest
// work -- protecting a large file, opening it, setting a chat up, handling
// a burst of received split-key messages -- and started again in the same
// folder each time. After every restart:
//   - the database passes its integrity check on the test's own connection,
//     the program answers, and nothing temporary is left;
//   - no container or opened file under its final name is incomplete, every
//     container opens for its owner, every row that names a container names
//     a complete one, and the input of a protect that left no recorded
//     container is intact;
//   - a chat is either set up, with the same material on both sides, or can
//     be set up again; received points are stored whole or not at all.
//
// Protecting is played with both builds of the program: where new files are
// unnamed until complete, and where they live under temporary names.
// The seed is printed; VSM_CRASH_SEED=<seed> replays the same moments.
// Under the sanitizers, which slow the program down, the files are smaller.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "VessomarBlob.pb.h"
#include "VessomarProtocol.pb.h"
#include "chat_peer.h"
#include "chat_relay.h"
#include "protected_chat.h"
#include "scratch_dir.h"
#include "state_files.h"
#include "vsm_crypto.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr uint64_t kLargeFile = 8 << 20;
constexpr int kBurst = 30;
#else
constexpr uint64_t kLargeFile = 64 << 20;
constexpr int kBurst = 100;
#endif
// 63 kills in all, those of the protect on each build of the program.
constexpr int kProtectKills = 13;
constexpr int kOpenKills = 13;
constexpr int kSetupKills = 12;
constexpr int kBurstKills = 12;
constexpr int kChat = 7;

uint64_t runSeed() {
  static const uint64_t seed = [] {
    const char* given = std::getenv("VSM_CRASH_SEED");
    return given != nullptr ? std::strtoull(given, nullptr, 10)
                            : (uint64_t{std::random_device{}()} << 32) | std::random_device{}();
  }();
  return seed;
}

// The random moments of one scenario.
class Moments {
 public:
  explicit Moments(const std::string& scenario)
      : random_(runSeed() ^ std::hash<std::string>{}(scenario)) {
    std::printf("crash consistency seed: %llu (VSM_CRASH_SEED reproduces it)\n",
                static_cast<unsigned long long>(runSeed()));
  }
  // A moment from now within `span` and a little beyond: some kills come
  // once the work is done.
  Clock::time_point within(Clock::duration span) {
    std::uniform_int_distribution<int64_t> pick(0, (span + span / 5).count());
    return Clock::now() + Clock::duration(pick(random_));
  }
  bool coin() { return std::uniform_int_distribution<int>(0, 1)(random_) == 1; }

  // Counts a kill that came before the work was done, to be shown at the end.
  void midWay(bool before) { midWay_ += before ? 1 : 0; }
  ~Moments() { std::printf("kills before the work was done: %d\n", midWay_); }

 private:
  std::mt19937_64 random_;
  int midWay_ = 0;
};

fs::path dbFile(ChatPeer& side) { return side.dir() / ".vessomar/dbase/vsmchat.db"; }

// Reads the output of `sides` until `deadline`, or until `done` answers
// true, handing each line to `line`.
void pump(const std::vector<ChatPeer*>& sides, Clock::time_point deadline,
          const std::function<void(ChatPeer&, const std::string&)>& line,
          const std::function<bool()>& done = [] { return false; }) {
  while (Clock::now() < deadline && !done()) {
    for (ChatPeer* side : sides) {
      // 2 ms, as readLine waits whole milliseconds only.
      if (std::optional<std::string> text = side->core().readLine(std::chrono::milliseconds(2))) {
        line(*side, *text);
      }
    }
  }
}

// Kills the program as a crash would and starts it again: it wrote nothing
// to stderr, and once started it answers, its database is whole and
// nothing temporary is left in its folder.
void crashAndRestart(ChatPeer& side, bool eventLoop) {
  side.kill();
  EXPECT_EQ(readFile(side.dir() / "stderr.log"), "");
  side.restart();
  EXPECT_NE(side.call("version", "{}"), "<error>");
  if (eventLoop) {
    EXPECT_EQ(side.call("startEventLoop", "{}"), "Native event loop started");
  }
  EXPECT_EQ(dbValue(dbFile(side), "PRAGMA integrity_check;"), "ok");
  for (const auto& entry : fs::recursive_directory_iterator(side.dir())) {
    const std::string name = entry.path().filename().string();
    const bool temporary = name.rfind(".vsmtmp-", 0) == 0 || entry.path().extension() == ".part";
    EXPECT_FALSE(temporary) << entry.path();
    // SQLite leaves a journal whose header it never wrote (the program died
    // before it changed the database file) for its next write to reuse; a
    // hot one would be a database not recovered.
    if (name.find("-journal") != std::string::npos) {
      EXPECT_NE(readFile(entry.path()).substr(0, 8), "\xd9\xd5\x05\xf9\x20\xa1\x63\xd7")
          << entry.path();
    }
  }
}

// The text member `name` of the object a response line's result holds; ""
// for any other line.
std::string resultMember(const std::string& line, const char* name) {
  std::string value;
  cJSON* doc = cJSON_Parse(line.c_str());
  const cJSON* result = cJSON_GetObjectItemCaseSensitive(doc, "result");
  if (cJSON_IsString(result)) {
    cJSON* inner = cJSON_Parse(result->valuestring);
    const cJSON* member = cJSON_GetObjectItemCaseSensitive(inner, name);
    if (cJSON_IsString(member)) value = member->valuestring;
    cJSON_Delete(inner);
  }
  cJSON_Delete(doc);
  return value;
}

// The columns of a row of dbRows().
std::vector<std::string> columns(const std::string& row) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t bar; (bar = row.find('|', start)) != std::string::npos; start = bar + 1) {
    out.push_back(row.substr(start, bar - start));
  }
  out.push_back(row.substr(start));
  return out;
}

// A container of a large file that is whole: it parses, and its ciphertext
// has the file's size and tag, under one of the digests protected.
bool wholeContainer(const fs::path& path, const std::set<std::string>& digests) {
  Blob blob;
  return blob.ParseFromString(readFile(path)) &&
         blob.payload().data().size() == kLargeFile + crypto_aead_aegis256_ABYTES &&
         digests.count(blob.hash().data()) == 1;
}

std::string encryptParams(const fs::path& folder, const std::string& name, bool deleteInput) {
  return R"({"chatId":7,"filePath":)" + jsonQuoted(folder.string()) + R"(,"fileName":)" +
         jsonQuoted(name) + R"(,"deleteInputFile":)" + (deleteInput ? "true" : "false") + "}";
}

// The owner opening its own container.
std::string openParams(const fs::path& container) {
  return R"({"chatId":7,"filePath":)" + jsonQuoted(container.parent_path().string()) +
         R"(,"fileName":)" + jsonQuoted(container.filename().string()) + R"(,"direction":1})";
}

// The owner side of chat 7, run by `binary`, its files in files().
class Owner : public ::testing::Test {
 protected:
  explicit Owner(const std::string& binary = VSM_CORE_BINARY) : owner_(kChat, 0, binary) {}

  void SetUp() override {
    EXPECT_NE(owner_.call("version", "{}"), "<error>");  // the database is there
    addProtectedChat(owner_.dir(), kChat, "sent");
    fs::create_directories(files());
  }
  fs::path files() { return owner_.dir() / "files"; }

  // A request answered with a structured result: the member `name`, or ""
  // when `deadline` came first.
  std::string answerBy(Clock::time_point deadline, const char* name) {
    std::string answer;
    pump({&owner_}, deadline,
         [&](ChatPeer&, const std::string& line) { answer = resultMember(line, name); },
         [&] { return !answer.empty(); });
    return answer;
  }

  ChatPeer owner_;
};

using CrashConsistency = Owner;

class CrashConsistencyOfProtect : public Owner, public ::testing::WithParamInterface<const char*> {
 protected:
  CrashConsistencyOfProtect() : Owner(GetParam()) {}
};

INSTANTIATE_TEST_SUITE_P(Programs, CrashConsistencyOfProtect,
                         ::testing::Values(VSM_CORE_BINARY, VSM_CORE_WITHOUT_UNNAMED_FILES),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.index == 0 ? "UnnamedFiles"
                                                              : "WithoutUnnamedFiles");
                         });

TEST_P(CrashConsistencyOfProtect, ProtectingALargeFile) {
  Moments moments("protect");
  const fs::path input = files() / "large.bin";
  std::set<std::string> digests;
  std::set<std::string> removed;  // whole containers the test took away
  // Takes the containers away once checked, so that the folder stays small.
  const auto clearContainers = [&] {
    for (const auto& entry : fs::directory_iterator(files())) {
      if (entry.path().extension() != ".vsm") continue;
      EXPECT_TRUE(wholeContainer(entry.path(), digests)) << entry.path();
      removed.insert(entry.path().filename().string());
      fs::remove(entry.path());
    }
  };

  std::string digest = writeRandomFile(input, kLargeFile);
  digests.insert(digest);
  Clock::time_point start = Clock::now();
  owner_.send("encryptFile", encryptParams(files(), "large.bin", true));
  ASSERT_FALSE(answerBy(start + std::chrono::minutes(2), "encryptedFile").empty());
  const Clock::duration protect = Clock::now() - start;
  clearContainers();

  for (int kill = 0; kill < kProtectKills; ++kill) {
    if (!fs::exists(input)) digests.insert(digest = writeRandomFile(input, kLargeFile));
    owner_.send("encryptFile", encryptParams(files(), "large.bin", true));
    const std::string answered = answerBy(moments.within(protect), "encryptedFile");
    moments.midWay(answered.empty());
    crashAndRestart(owner_, false);

    // The input goes only once a whole container of it is recorded.
    const std::string recorded = dbValue(
        dbFile(owner_), "SELECT vsm_file_path FROM Files WHERE file_hash = '" + digest + "';");
    const bool inputKept =
        fs::exists(input) && VsmCrypto().getFileHash(input.string()) == digest;
    if (!inputKept) {
      EXPECT_TRUE(wholeContainer(recorded, digests)) << "input gone, kill " << kill;
    }
    if (!answered.empty()) {
      EXPECT_TRUE(wholeContainer(answered, digests)) << answered;
    }
    // Every row names a whole container, one the test took away whole, or
    // (killed between the rows and the naming) none: then it is a row of the
    // file whose input is kept, for the next protect to recover from.
    std::vector<std::vector<std::string>> named;  // container name, digest
    for (const std::string& row :
         dbRows(dbFile(owner_), "SELECT file_name, file_hash FROM SentSplitKeys;")) {
      named.push_back(columns(row));
    }
    for (const std::string& row :
         dbRows(dbFile(owner_), "SELECT vsm_file_path, file_hash FROM Files;")) {
      named.push_back(columns(row));
      named.back()[0] = fs::path(named.back()[0]).filename().string();
    }
    for (const std::vector<std::string>& row : named) {
      const std::string& name = row[0];
      if (removed.count(name) == 1) continue;
      if (fs::exists(files() / name)) {
        EXPECT_TRUE(wholeContainer(files() / name, digests)) << name << ", kill " << kill;
      } else {
        EXPECT_TRUE(row[1] == digest && inputKept) << name << ", kill " << kill;
      }
    }
    // No container bears its name before its rows are in place.
    std::vector<fs::path> containers;
    for (const auto& entry : fs::directory_iterator(files())) {
      if (entry.path().extension() == ".vsm") containers.push_back(entry.path());
    }
    for (const fs::path& container : containers) {
      const std::string opened =
          owner_.member("decryptFile", openParams(container), "decryptedFile");
      EXPECT_EQ(opened, (files() / container.stem()).string()) << container << ", kill " << kill;
      if (fs::exists(opened)) {
        EXPECT_EQ(digests.count(VsmCrypto().getFileHash(opened)), 1u) << opened;
        fs::remove(opened);
      }
    }
    clearContainers();
  }
}

TEST_F(CrashConsistency, OpeningALargeFile) {
  Moments moments("open");
  const std::string digest = writeRandomFile(files() / "large.bin", kLargeFile);
  const fs::path container =
      owner_.member("encryptFile", encryptParams(files(), "large.bin", false), "encryptedFile");
  ASSERT_TRUE(fs::exists(container)) << container;
  const std::string containerDigest = VsmCrypto().getFileHash(container.string());
  const fs::path output = files() / container.stem();
  const std::string open = openParams(container);

  Clock::time_point start = Clock::now();
  owner_.send("decryptFile", open);
  ASSERT_EQ(answerBy(start + std::chrono::minutes(2), "decryptedFile"), output.string());
  const Clock::duration opening = Clock::now() - start;

  for (int kill = 0; kill < kOpenKills; ++kill) {
    fs::remove(output);
    owner_.send("decryptFile", open);
    moments.midWay(answerBy(moments.within(opening), "decryptedFile").empty());
    crashAndRestart(owner_, false);

    EXPECT_EQ(VsmCrypto().getFileHash(container.string()), containerDigest);
    if (fs::exists(output)) {
      EXPECT_EQ(VsmCrypto().getFileHash(output.string()), digest);
    }
    for (const auto& entry : fs::directory_iterator(files())) {
      const fs::path& path = entry.path();
      EXPECT_TRUE(path == container || path == output || path.filename() == "large.bin")
          << path << ", kill " << kill;
    }
  }
}

// ---- Two programs --------------------------------------------------------

bool isProtected(ChatPeer& side, int chat) {
  return dbValue(dbFile(side), "SELECT is_vessmar_protected FROM chats WHERE chat_id = " +
                                   std::to_string(chat) + ";") == "1";
}

// Two chat partners whose messages a relay carries, each with a vault.
class Partners : public ::testing::Test {
 protected:
  void SetUp() override {
    for (ChatPeer* side : {&a_, &b_}) {
      EXPECT_EQ(side->call("startEventLoop", "{}"), "Native event loop started");
      side->event(1, 0, "", "Me", "me-" + std::to_string(side->chat()));
      onlyNote(side->settle(), 3);
    }
  }

  // Carries messages of chat `chat` between the two until `deadline` or
  // until `done`; the codes each side raised meanwhile.
  void carry(int chat, Clock::time_point deadline, const std::function<bool()>& done) {
    ChatRelay relay;
    relay.connect(a_.core(), chat, b_.core(), chat);
    pump({&a_, &b_}, deadline,
         [&](ChatPeer& from, const std::string& line) {
           if (std::optional<Notification> note = parseNotification(line)) {
             codes(from).push_back(note->code);
             relay.deliver(from.core(), *note);
           }
         },
         done);
  }
  std::vector<int>& codes(ChatPeer& side) { return &side == &a_ ? codesA_ : codesB_; }
  bool raised(ChatPeer& side, int code) {
    return std::find(codes(side).begin(), codes(side).end(), code) != codes(side).end();
  }

  // A set-up of `chat` started by `from`, carried until both sides are done.
  // A side that finished its set-up before is not told again (no code 11).
  void setUp(ChatPeer& from, int chat, Clock::time_point deadline) {
    codesA_.clear();
    codesB_.clear();
    ChatPeer& to = &from == &a_ ? b_ : a_;
    const bool toFinished = isProtected(to, chat);
    from.event(5, chat, "", "Peer " + std::to_string(chat));
    carry(chat, deadline, [&] { return raised(from, 10) && (toFinished || raised(to, 11)); });
  }

  ChatPeer a_{1, 0};
  ChatPeer b_{1, 100000};
  std::vector<int> codesA_, codesB_;
};

// Every record `from` made for the chat came to `to` with its images, byte
// for byte: both sides derive the same keys from it.
void expectSameMaterial(ChatPeer& from, ChatPeer& to, int chat) {
  const std::string id = std::to_string(chat);
  const std::vector<std::string> records =
      dbRows(dbFile(from), "SELECT kdf_name, ikm, salt, kgm_path FROM SentKdfs "
                           "WHERE recipient_id = " + id + ";");
  EXPECT_FALSE(records.empty()) << "chat " << chat;
  for (const std::string& row : records) {
    const std::vector<std::string> r = columns(row);  // name, ikm, salt, folder
    const std::string received = dbValue(
        dbFile(to), "SELECT kgm_path FROM ReceivedKdfs WHERE sender_id = " + id +
                        " AND kdf_name = '" + r[0] + "' AND ikm = '" + r[1] + "' AND salt = '" +
                        r[2] + "';");
    ASSERT_FALSE(received.empty()) << row << " of chat " << chat;
    for (const std::string& image : {r[1], r[2]}) {
      const std::string sent = readFile(r[3] + image);
      EXPECT_FALSE(sent.empty()) << image;
      EXPECT_EQ(readFile(received + image), sent) << image << " of chat " << chat;
    }
  }
}

using CrashConsistencyOfTwo = Partners;

TEST_F(CrashConsistencyOfTwo, SettingAChatUp) {
  Moments moments("set-up");
  Clock::time_point start = Clock::now();
  setUp(a_, 100, start + std::chrono::minutes(2));
  ASSERT_TRUE(isProtected(a_, 100) && isProtected(b_, 100));
  const Clock::duration setup = Clock::now() - start;

  for (int kill = 0; kill < kSetupKills; ++kill) {
    const int chat = 101 + kill;
    ChatPeer& victim = moments.coin() ? a_ : b_;
    setUp(a_, chat, moments.within(setup));
    crashAndRestart(victim, true);
    ChatPeer& other = &victim == &a_ ? b_ : a_;
    other.settle();  // what reached it before the crash is handled

    moments.midWay(!isProtected(a_, chat) || !isProtected(b_, chat));
    if (!isProtected(a_, chat) || !isProtected(b_, chat)) {
      // Set up again, by the side that has not finished.
      ChatPeer& again = isProtected(a_, chat) ? b_ : a_;
      setUp(again, chat, Clock::now() + std::chrono::minutes(1));
      EXPECT_TRUE(isProtected(a_, chat) && isProtected(b_, chat))
          << "chat " << chat << " cannot be set up again (killed "
          << (&victim == &a_ ? "initiator" : "peer") << ")";
    }
    expectSameMaterial(a_, b_, chat);
    expectSameMaterial(b_, a_, chat);
  }
}

TEST_F(CrashConsistencyOfTwo, ABurstOfReceivedSplitKeys) {
  Moments moments("burst");
  constexpr int kChatId = 100;
  setUp(a_, kChatId, Clock::now() + std::chrono::minutes(2));
  ASSERT_TRUE(isProtected(a_, kChatId) && isProtected(b_, kChatId));

  // The owner (a) protects small files and sends their first points.
  fs::create_directories(a_.dir() / "files");
  std::vector<std::string> messages;
  std::set<std::string> digests;
  std::string firstContainer;
  for (int i = 0; i < kBurst; ++i) {
    const std::string name = "note" + std::to_string(i) + ".txt";
    writeFile(a_.dir() / "files" / name, "note " + std::to_string(i) + "\n");
    const std::string container = a_.member(
        "encryptFile",
        R"({"chatId":100,"filePath":)" + jsonQuoted((a_.dir() / "files").string()) +
            R"(,"fileName":)" + jsonQuoted(name) + R"(,"deleteInputFile":false})",
        "encryptedFile");
    if (firstContainer.empty()) firstContainer = container;
    const Notification points = a_.grantPoints(
        kChatId, container, R"("allowDownload":1,"allowForward":0,"accessTime":60)");
    messages.push_back(points.pdu);
    VessPDU pdu;
    ASSERT_TRUE(pdu.ParseFromString(points.pdu));
    digests.insert(pdu.splitkeysresp().hash().data());
  }
  const auto sendBurst = [&] {
    for (const std::string& message : messages) b_.event(6, kChatId, message);
  };
  Clock::time_point start = Clock::now();
  sendBurst();
  b_.settle();
  const Clock::duration burst = Clock::now() - start;

  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  for (int kill = 0; kill < kBurstKills; ++kill) {
    const auto stored = [&] {
      return std::stoi(dbValue(dbFile(b_), "SELECT COUNT(*) FROM ReceivedSplitKeys;"));
    };
    b_.exec("DELETE FROM ReceivedSplitKeys;");  // the burst stores them all anew
    sendBurst();
    pump({&b_}, moments.within(burst), [](ChatPeer&, const std::string&) {});
    crashAndRestart(b_, true);
    moments.midWay(stored() < kBurst);
    for (const std::string& row :
         dbRows(dbFile(b_), "SELECT file_hash, state, min_share, length(senders_share_points) > 0, "
                            "expiry_time > " + std::to_string(now) +
                            " FROM ReceivedSplitKeys WHERE sender_id = 100;")) {
      const std::string digest = row.substr(0, row.find('|'));
      EXPECT_EQ(digests.count(digest), 1u) << row;
      EXPECT_EQ(row.substr(row.find('|')), "|1|4|1|1") << row << ", kill " << kill;
    }
  }

  // The last kill may have come before the first file's points were stored:
  // the chat client delivers the burst again, which adds what is missing and
  // leaves the kept rows as they are. Then the peer opens a file.
  sendBurst();
  b_.settle();
  fs::create_directories(b_.dir() / "inbox");
  const fs::path copy = b_.dir() / "inbox" / fs::path(firstContainer).filename();
  fs::copy_file(firstContainer, copy);
  const std::string opened = b_.member(
      "decryptFile",
      R"({"chatId":100,"filePath":)" + jsonQuoted(copy.parent_path().string()) +
          R"(,"fileName":)" + jsonQuoted(copy.filename().string()) + R"(,"direction":0})",
      "decryptedFile");
  EXPECT_EQ(readFile(opened), "note 0\n") << opened;
}

}  // namespace
