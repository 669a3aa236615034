// Requests about one file or one chat in a database that holds many, each
// beside the same request on a small database, measured in the same run.
//
//   vsm_bench_lookups [work-dir]
//
// Files: two pairs of programs, an owner and its peer sharing one protected
// chat. In one pair the chat holds 10 files, in the other 100,000: filler
// rows, shaped as the program writes them, put straight into both databases
// between a first and a last file that the program protects and delivers
// itself. Timed from the request line to its answer, about the last file:
// "getFileAccessState" on the owner and on the peer, the peer's split-key
// request (the "produceEvent" line to the owner's answer, code 21), the
// owner's and the peer's "decryptFile" of the 4 KiB container,
// "setFileAttributes", and "encryptFile" of a new 4 KiB file. Target: each
// at most 1.5x at 100,000 files.
//
// Chats: one owner program holding 10,000 protected chats, each with its
// images, key-derivation records and three files. A split-key request and a
// protect in the newest chat, beside the same in the first. Target: at most
// 1.3x.
//
// Each figure is the best of 31 batches, per request. A batch is 10 requests
// sent at once (the same one, or 10 new files to protect), timed to the last
// answer: the program serves them in a row, so the batch measures the
// requests rather than the program's waking for each, and whatever else the
// machine does only ever adds time. The two sides and the figures take turns,
// so that it weighs on all alike.
#include <sodium.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "VessomarProtocol.pb.h"
#include "core_child.h"
#include "vsm.h"
#include "vsm_crypto.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kChat = 7;
constexpr int kSmallFiles = 10;
constexpr int kLargeFiles = 100000;
constexpr int kChats = 10000;
constexpr int kFirstChat = 1001;
constexpr int kFilesPerChat = 3;
constexpr int kRuns = 31;
constexpr int kBatch = 10;
constexpr double kFilesTarget = 1.5;
constexpr double kChatsTarget = 1.3;
constexpr std::size_t kFileBytes = 4096;
constexpr int kAccessMinutes = 525600;  // a year: the peer's opens never ask again

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string randomBytes(std::size_t n) {
  std::string bytes(n, '\0');
  randombytes_buf(bytes.data(), n);
  return bytes;
}

std::string randomHex(std::size_t chars) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text(chars, '0');
  for (char& c : text) c = kDigits[randombytes_uniform(16)];
  return text;
}

void writeBytes(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

// ---- The state database, from a connection of the benchmark's own ----------

class Db {
 public:
  explicit Db(const std::string& dir) {
    const std::string file = dir + "/.vessomar/dbase/vsmchat.db";
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      sqlite3_close(db_);
      throw std::runtime_error("cannot open " + file);
    }
  }
  ~Db() { sqlite3_close(db_); }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  void exec(const std::string& sql) {
    char* error = nullptr;
    const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error);
    const std::string message = error ? error : "";
    sqlite3_free(error);
    if (rc != SQLITE_OK) throw std::runtime_error(sql + ": " + message);
  }

  // Column `column` of the first row, as bytes; "" when there is no row.
  std::string value(const std::string& sql, int column = 0) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sql + ": " + sqlite3_errmsg(db_));
    }
    std::string out;
    if (sqlite3_step(st) == SQLITE_ROW) {
      const void* bytes = sqlite3_column_blob(st, column);
      if (bytes) out.assign(static_cast<const char*>(bytes), sqlite3_column_bytes(st, column));
    }
    sqlite3_finalize(st);
    return out;
  }

  sqlite3* get() { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// One prepared INSERT, run once per row with its values in order.
class Insert {
 public:
  Insert(Db& db, const char* sql) {
    if (sqlite3_prepare_v2(db.get(), sql, -1, &st_, nullptr) != SQLITE_OK) {
      throw std::runtime_error(std::string(sql) + ": " + sqlite3_errmsg(db.get()));
    }
  }
  ~Insert() { sqlite3_finalize(st_); }
  Insert(const Insert&) = delete;
  Insert& operator=(const Insert&) = delete;

  Insert& text(const std::string& value) {
    sqlite3_bind_text(st_, ++next_, value.c_str(), -1, SQLITE_TRANSIENT);
    return *this;
  }
  Insert& integer(int64_t value) {
    sqlite3_bind_int64(st_, ++next_, value);
    return *this;
  }
  Insert& blob(const std::string& value) {
    sqlite3_bind_blob(st_, ++next_, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    return *this;
  }
  void run() {
    if (sqlite3_step(st_) != SQLITE_DONE) throw std::runtime_error("filler insert failed");
    sqlite3_reset(st_);
    next_ = 0;
  }

 private:
  sqlite3_stmt* st_ = nullptr;
  int next_ = 0;
};

// ---- A program and the lines it is sent --------------------------------------

// The bytes of the "pdu" member of a notification line.
std::string pduOf(const std::string& line) {
  std::string bytes;
  std::size_t at = line.find("\"pdu\":[");
  if (at == std::string::npos) return bytes;
  for (at += 7; at < line.size() && line[at] != ']';) {
    std::size_t end = line.find_first_of(",]", at);
    bytes += static_cast<char>(std::stoi(line.substr(at, end - at)));
    at = end + (line[end] == ',' ? 1 : 0);
  }
  return bytes;
}

class Program {
 public:
  explicit Program(std::string dir) : dir_(std::move(dir)) { fs::create_directories(files()); }

  const std::string& dir() const { return dir_; }
  std::string files() const { return dir_ + "/files"; }

  void start() {
    core_ = std::make_unique<CoreChild>(VSM_CORE_BINARY, dir_);
    call("startEventLoop", "{}");
  }
  void stop() { core_.reset(); }

  // Sends the requests at once, so the program serves them in a row, and
  // returns their response lines.
  std::vector<std::string> callAll(const std::string& method,
                                   const std::vector<std::string>& params) {
    const int first = seqno_ + 1;
    sendAll(method, params);
    std::vector<std::string> responses;
    for (int seqno = first; seqno <= seqno_; ++seqno) {
      responses.push_back(core_->awaitResponse(seqno));
    }
    return responses;
  }
  std::string call(const std::string& method, const std::string& params) {
    return callAll(method, {params}).front();
  }
  // Sends the lines at once; whatever answers them (notifications, or
  // responses) is the caller's to read.
  void sendAll(const std::string& method, const std::vector<std::string>& params) {
    std::string lines;
    for (const std::string& p : params) {
      lines += (lines.empty() ? "" : "\n") + line(method, p, ++seqno_);
    }
    core_->send(lines);
  }
  void send(const std::string& method, const std::string& params) { sendAll(method, {params}); }

  // The parameters of an event as the chat client passes it on: a peer's
  // message, or vault creation.
  static std::string event(int type, int chatId, const std::string& pdu,
                           const std::string& user = "") {
    return R"({"eventType":)" + std::to_string(type) + R"(,"mID":")" + user +
           R"(","mName":"Bob","msgId":0,"fromId":0,"chatId":)" + std::to_string(chatId) +
           R"(,"pCode":")" + user + R"(","filePath":"","fileName":"","direction":0,"pdu":[)" +
           pduNumbers(pdu) + "]}";
  }
  // The next notification line with this code.
  std::string awaitNotification(int code) {
    const std::string tag = "\"message_type\":" + std::to_string(code) + ",";
    for (;;) {
      std::string line = core_->readLine();
      if (line.find(tag) != std::string::npos) return line;
    }
  }

  // The parameters of "encryptFile" for a file of the folder `files()`.
  std::string protection(int chatId, const std::string& name) const {
    return R"({"chatId":)" + std::to_string(chatId) + R"(,"filePath":")" + files() +
           R"(","fileName":")" + name + R"(","deleteInputFile":false})";
  }
  std::string protect(int chatId, const std::string& name) {
    const std::string container =
        resultMember(call("encryptFile", protection(chatId, name)), "encryptedFile");
    if (container.empty()) throw std::runtime_error("protecting " + name + " failed");
    return container;
  }

 private:
  static std::string line(const std::string& method, const std::string& params, int seqno) {
    return R"({"jsonrpc":"2.0","method":")" + method + R"(","params":)" + params + R"(,"seqno":)" +
           std::to_string(seqno) + "}";
  }

  std::string dir_;
  std::unique_ptr<CoreChild> core_;
  int seqno_ = 0;
};

// A new database with its vault, as a first start leaves it.
void createVault(Program& program) {
  program.start();
  program.send("produceEvent", Program::event(1, 0, "", "user"));
  program.awaitNotification(3);
  program.stop();
}

// The peer's request for a file's points, as its open sends it.
std::string pointsRequest(const std::string& container, const std::string& digest) {
  VessPDU request;
  request.set_msgtype(VSM_PDU_MSG_TYPE_SPLITKEYS_REQUEST);
  request.mutable_splitkeysreq()->set_filename(fs::path(container).filename().string());
  request.mutable_splitkeysreq()->mutable_hash()->set_data(digest);
  std::string bytes;
  request.SerializeToString(&bytes);
  return bytes;
}

// ---- Key material and filler rows ----------------------------------------------

struct Images {
  std::string keyMaterial = randomBytes(600);
  std::string salt = randomBytes(600);
};

std::string chatFolder(const std::string& dir, int chatId, const char* kind) {
  return dir + "/.vessomar/chats/" + std::to_string(chatId) + "/" + kind + "/";
}

std::string kdfName(int chatId) { return "Vess_KDF_" + std::to_string(1700000000 + chatId); }

void addChat(Db& db, int chatId) {
  const std::string id = std::to_string(chatId);
  db.exec(
      "INSERT INTO chats (type, name, chat_id, is_vessmar_protected, on_vessomar_app) "
      "VALUES (1, 'Chat " +
      id + "', " + id + ", 1, 1);");
}

// The key material set-up leaves for a chat on one side ("sent" or
// "received"): two images and one key-derivation record naming them. The
// image files are written only when `onDisk`.
void addKeyMaterial(Db& db, const std::string& dir, int chatId, const char* kind,
                    const Images& images, bool onDisk) {
  const bool sent = std::string(kind) == "sent";
  const std::string folder = chatFolder(dir, chatId, kind);
  const std::string stamp = std::to_string(1700000000 + chatId);
  const std::string ikm = "1_" + stamp + "_1.png", salt = "1_" + stamp + "_2.png";
  if (onDisk) {
    writeBytes(folder + ikm, images.keyMaterial);
    writeBytes(folder + salt, images.salt);
  }
  const std::string id = std::to_string(chatId);
  const std::string kgms = sent ? "SentKgms (recipient_id" : "ReceivedKgms (sender_id";
  const std::string kdfs = sent ? "SentKdfs (recipient_id" : "ReceivedKdfs (sender_id";
  for (const std::string& image : {ikm, salt}) {
    db.exec("INSERT INTO " + kgms + ", kgm_name, kgm_path) VALUES (" + id + ", '" + image + "', '" +
            folder + image + "');");
  }
  db.exec("INSERT INTO " + kdfs + ", kdf_name, kgm_path, algo, ikm, salt, info) VALUES (" + id +
          ", '" + kdfName(chatId) + "', '" + folder + "', 'Vess_HKDF_" + stamp + "', '" + ikm +
          "', '" + salt + "', 'Vess_FooBar_" + stamp + "');");
}

// Rows of files protected for a chat, shaped as the program's own: copies
// of the chat's first sent row with a new name, digest and secret.
class SentFiller {
 public:
  SentFiller(Db& db, const std::string& folder, int templateChat)
      : folder_(folder),
        files_(db,
               "INSERT INTO Files (recipient_id, file_name, file_hash, file_path, vsm_file_path, "
               "direction) VALUES (?, ?, ?, ?, ?, 1);"),
        keys_(db,
              "INSERT INTO SentSplitKeys (recipient_id, file_name, file_hash, kdf_name, "
              "top_secret, my_share_points, all_share_points, expiry_time, revoked, "
              "can_download, can_forward, access_time) "
              "VALUES (?, ?, ?, ?, ?, ?, ?, ?, 0, 1, 0, 60);") {
    const std::string where =
        " FROM SentSplitKeys WHERE recipient_id = " + std::to_string(templateChat);
    mine_ = db.value("SELECT my_share_points" + where);
    all_ = db.value("SELECT all_share_points" + where);
    if (mine_.empty()) throw std::runtime_error("no sent row to copy");
  }

  // The size of the owner's points once encrypted for the peer.
  std::size_t sentPointsBytes() const { return mine_.size() + VsmCrypto::tagBytes; }

  void add(int chatId, const std::string& record) {
    const std::string name =
        "doc" + randomHex(6) + "_c" + std::to_string(chatId) + randomHex(5) + ".txt";
    const std::string digest = randomHex(64);
    const int64_t secret = 1000000000000000000LL + randombytes_uniform(2000000000) * 4000000000LL;
    files_.integer(chatId)
        .text(name)
        .text(digest)
        .text(folder_ + name)
        .text(folder_ + name + ".vsm")
        .run();
    keys_.integer(chatId)
        .text(name + ".vsm")
        .text(digest)
        .text(record)
        .integer(secret)
        .text(mine_)
        .text(all_)
        .integer(1700003600)
        .run();
  }

 private:
  std::string folder_, mine_, all_;
  Insert files_, keys_;
};

// Rows of files received from a chat, shaped as the program stores them:
// the owner's encrypted points are `pointsBytes` bytes.
class ReceivedFiller {
 public:
  ReceivedFiller(Db& db, std::size_t pointsBytes)
      : pointsBytes_(pointsBytes),
        keys_(db,
              "INSERT INTO ReceivedSplitKeys (sender_id, file_name, file_hash, kdf_name, state, "
              "min_share, senders_share_points, expiry_time, can_download, can_forward, "
              "access_time) VALUES (?, ?, ?, ?, 1, 4, ?, ?, 1, 0, 60);") {}

  void add(int chatId, const std::string& record) {
    const std::string name =
        "doc" + randomHex(6) + "_c" + std::to_string(chatId) + randomHex(5) + ".txt.vsm";
    keys_.integer(chatId)
        .text(name)
        .text(randomHex(64))
        .text(record)
        .blob(randomBytes(pointsBytes_))
        .integer(1700003600)
        .run();
  }

 private:
  std::size_t pointsBytes_ = 0;
  Insert keys_;
};

// ---- Timing ----------------------------------------------------------------------

struct Figure {
  std::string what;
  // Seconds per request of one batch of kBatch requests on side 0 or 1.
  std::function<double(int side)> time;
};

// The best batch of kRuns per side and figure, then one line per figure with
// the ratio of side 1 to side 0 and its verdict. Each run takes every figure
// in turn, both sides alternating which goes first, so that each figure's
// batches are spread over the whole measurement.
void measure(const std::vector<Figure>& figures, const char* side0, const char* side1,
             double target) {
  std::vector<std::array<double, 2>> best(figures.size(), {1e30, 1e30});
  for (const Figure& figure : figures) {
    figure.time(0);  // each side has served every request before
    figure.time(1);
  }
  for (int run = 0; run < kRuns; ++run) {
    for (std::size_t f = 0; f < figures.size(); ++f) {
      for (int turn = 0; turn < 2; ++turn) {
        const int side = (run + turn) % 2;
        best[f][side] = std::min(best[f][side], figures[f].time(side));
      }
    }
  }
  std::printf("%-34s %12s %12s %8s\n", "", side0, side1, "ratio");
  for (std::size_t f = 0; f < figures.size(); ++f) {
    const double ratio = best[f][1] / best[f][0];
    std::printf("%-34s %9.3f ms %9.3f ms %7.2fx  target <= %.2fx: %s\n", figures[f].what.c_str(),
                best[f][0] * 1e3, best[f][1] * 1e3, ratio, target,
                ratio <= target ? "met" : "NOT met");
  }
  std::fflush(stdout);
}

void expect(bool condition, const std::string& what) {
  if (!condition) throw std::runtime_error(what);
}

// Seconds per request of the requests sent at once, to the last answer;
// every answer must contain `expected`.
double timeRequests(Program& program, const std::string& method,
                    const std::vector<std::string>& params, const std::string& expected,
                    std::vector<std::string>* answers = nullptr) {
  const auto start = Clock::now();
  const std::vector<std::string> responses = program.callAll(method, params);
  const double seconds = secondsSince(start) / static_cast<double>(params.size());
  for (const std::string& response : responses) {
    expect(response.find(expected) != std::string::npos, method + " answered " + response);
  }
  if (answers != nullptr) *answers = responses;
  return seconds;
}

// kBatch times the same request.
double timeRepeated(Program& program, const std::string& method, const std::string& params,
                    const std::string& expected) {
  return timeRequests(program, method, std::vector<std::string>(kBatch, params), expected);
}

// kBatch split-key requests of the peer sent at once, to the owner's last
// answer.
double timePointsRequests(Program& owner, int chatId, const std::string& request) {
  const auto start = Clock::now();
  owner.sendAll("produceEvent",
                std::vector<std::string>(kBatch, Program::event(6, chatId, request)));
  for (int i = 0; i < kBatch; ++i) owner.awaitNotification(21);
  return secondsSince(start) / kBatch;
}

// kBatch protects of new 4 KiB files for the chat; the files and their
// containers are removed afterwards, untimed.
double timeProtects(Program& owner, int chatId) {
  static int protects = 0;
  std::vector<std::string> inputs, params, answers;
  for (int i = 0; i < kBatch; ++i) {
    inputs.push_back("new" + std::to_string(++protects) + ".txt");
    writeBytes(owner.files() + "/" + inputs.back(), randomBytes(kFileBytes));
    params.push_back(owner.protection(chatId, inputs.back()));
  }
  const double seconds = timeRequests(owner, "encryptFile", params, R"(.vsm\")", &answers);
  for (int i = 0; i < kBatch; ++i) {
    fs::remove(owner.files() + "/" + inputs[i]);
    fs::remove(resultMember(answers[i], "encryptedFile"));
  }
  return seconds;
}

// The rights and access time the owner grants the peer for a container.
std::string grant(const std::string& container) {
  return R"({"chatId":7,"vsmFilename":")" + container +
         R"(","outgoing":1,"allowDownload":1,"allowForward":0,"accessTime":)" +
         std::to_string(kAccessMinutes) + "}";
}

// ---- Many files in one chat -------------------------------------------------------

// An owner and its peer sharing chat kChat, which holds `files` files; the
// last of them, `container`, protected and delivered through the programs.
struct Pair {
  Program owner, peer;
  std::string container;  // on the owner's side; a copy lies in the peer's files
  std::string digest;

  explicit Pair(const std::string& dir) : owner(dir + "/owner"), peer(dir + "/peer") {}

  std::string containerName() const { return fs::path(container).filename().string(); }

  // Protects a new 4 KiB file, grants it and hands its points to the peer,
  // as the chat client does with a file it sends.
  void sendFile(const std::string& name) {
    writeBytes(owner.files() + "/" + name, randomBytes(kFileBytes));
    container = owner.protect(kChat, name);
    owner.call("setFileAttributes", grant(container));
    owner.send("freshOtsp", R"({"chatId":7,"filePath":")" + container + R"("})");
    const std::string points = pduOf(owner.awaitNotification(23));
    fs::copy_file(container, peer.files() + "/" + containerName(),
                  fs::copy_options::overwrite_existing);
    peer.send("produceEvent", Program::event(6, kChat, points));
    // The peer's event loop stores the points; its state says when.
    const auto sent = Clock::now();
    while (accessState(peer, 1) != "active") {
      expect(secondsSince(sent) < 60, "the peer never stored the points of " + name);
    }
    digest = Db(owner.dir())
                 .value("SELECT file_hash FROM SentSplitKeys ORDER BY splitkeys_id DESC LIMIT 1");
  }

  // The parameters of "getFileAccessState" for the container: of the owner's
  // record of it with `outgoing` 0, of the peer's with 1.
  std::string stateQuery(int outgoing) const {
    return R"({"chatId":7,"fileName":")" + containerName() + R"(","outgoing":)" +
           std::to_string(outgoing) + "}";
  }
  std::string accessState(Program& side, int outgoing) {
    return resultMember(side.call("getFileAccessState", stateQuery(outgoing)), "fileAccessState");
  }

  // The parameters of "decryptFile" for the container in the side's files.
  std::string opening(const Program& side, int direction) const {
    return R"({"chatId":7,"filePath":")" + side.files() + R"(","fileName":")" + containerName() +
           R"(","direction":)" + std::to_string(direction) + "}";
  }

  void build(int files) {
    createVault(owner);
    createVault(peer);
    const Images images;
    {
      Db ownerDb(owner.dir()), peerDb(peer.dir());
      addChat(ownerDb, kChat);
      addKeyMaterial(ownerDb, owner.dir(), kChat, "sent", images, true);
      addChat(peerDb, kChat);
      addKeyMaterial(peerDb, peer.dir(), kChat, "received", images, true);
    }
    owner.start();
    peer.start();
    sendFile("first.txt");
    owner.stop();
    peer.stop();
    {
      Db ownerDb(owner.dir()), peerDb(peer.dir());
      const std::string kdf = kdfName(kChat);
      ownerDb.exec("BEGIN;");
      peerDb.exec("BEGIN;");
      SentFiller sent(ownerDb, owner.files() + "/", kChat);
      ReceivedFiller received(peerDb, sent.sentPointsBytes());
      for (int i = 2; i < files; ++i) {
        sent.add(kChat, kdf);
        received.add(kChat, kdf);
      }
      ownerDb.exec("COMMIT;");
      peerDb.exec("COMMIT;");
    }
    owner.start();
    peer.start();
    sendFile("last.txt");
  }
};

void benchFiles(const std::string& dir) {
  Pair small(dir + "/small"), large(dir + "/large");
  small.build(kSmallFiles);
  large.build(kLargeFiles);
  Pair* pairs[2] = {&small, &large};

  const std::string active = R"(\"active\")", opened = R"(decryptedFile\":\"/)";
  const std::vector<Figure> figures = {
      {"getFileAccessState, owner",
       [&](int s) {
         return timeRepeated(pairs[s]->owner, "getFileAccessState", pairs[s]->stateQuery(0),
                             active);
       }},
      {"getFileAccessState, peer",
       [&](int s) {
         return timeRepeated(pairs[s]->peer, "getFileAccessState", pairs[s]->stateQuery(1), active);
       }},
      {"received split-key request",
       [&](int s) {
         return timePointsRequests(pairs[s]->owner, kChat,
                                   pointsRequest(pairs[s]->container, pairs[s]->digest));
       }},
      {"owner's open of 4 KiB",
       [&](int s) {
         Pair& p = *pairs[s];
         return timeRepeated(p.owner, "decryptFile", p.opening(p.owner, 1), opened);
       }},
      {"peer's open of 4 KiB",
       [&](int s) {
         Pair& p = *pairs[s];
         return timeRepeated(p.peer, "decryptFile", p.opening(p.peer, 0), opened);
       }},
      {"setFileAttributes",
       [&](int s) {
         return timeRepeated(pairs[s]->owner, "setFileAttributes", grant(pairs[s]->container),
                             "File attributes assigned");
       }},
      {"protect of 4 KiB", [&](int s) { return timeProtects(pairs[s]->owner, kChat); }},
  };
  std::printf("one chat: a request about its newest file, per request\n");
  measure(figures, "10 files", "100,000", kFilesTarget);
}

// ---- Many chats ------------------------------------------------------------------------

void benchChats(const std::string& dir) {
  Program owner(dir + "/chats");
  createVault(owner);
  const int newest = kFirstChat + kChats - 1;
  const Images images;
  {
    Db db(owner.dir());
    addChat(db, kFirstChat);
    addKeyMaterial(db, owner.dir(), kFirstChat, "sent", images, true);
    addKeyMaterial(db, owner.dir(), kFirstChat, "received", images, false);
  }
  std::vector<std::string> containers(2);
  writeBytes(owner.files() + "/first.txt", randomBytes(kFileBytes));
  owner.start();
  containers[0] = owner.protect(kFirstChat, "first.txt");
  owner.stop();
  {
    Db db(owner.dir());
    db.exec("BEGIN;");
    SentFiller sent(db, owner.files() + "/", kFirstChat);
    ReceivedFiller received(db, sent.sentPointsBytes());
    for (int chat = kFirstChat + 1; chat <= newest; ++chat) {
      addChat(db, chat);
      addKeyMaterial(db, owner.dir(), chat, "sent", images, chat == newest);
      addKeyMaterial(db, owner.dir(), chat, "received", images, false);
      for (int file = 0; file < kFilesPerChat; ++file) {
        sent.add(chat, kdfName(chat));
        received.add(chat, kdfName(chat));
      }
    }
    db.exec("COMMIT;");
  }
  writeBytes(owner.files() + "/last.txt", randomBytes(kFileBytes));
  owner.start();
  containers[1] = owner.protect(newest, "last.txt");

  const int chats[2] = {kFirstChat, newest};
  std::string requests[2];
  for (int s = 0; s < 2; ++s) {
    const std::string digest =
        Db(owner.dir())
            .value("SELECT file_hash FROM SentSplitKeys WHERE recipient_id = " +
                   std::to_string(chats[s]) + " ORDER BY splitkeys_id DESC LIMIT 1");
    requests[s] = pointsRequest(containers[s], digest);
  }
  const std::vector<Figure> figures = {
      {"received split-key request",
       [&](int s) { return timePointsRequests(owner, chats[s], requests[s]); }},
      {"protect of 4 KiB", [&](int s) { return timeProtects(owner, chats[s]); }},
  };
  std::printf("\n%d chats: a request in the newest chat beside the first, per request\n", kChats);
  measure(figures, "first chat", "newest chat", kChatsTarget);
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  try {
    const std::string dir = benchWorkDir(argc > 1 ? argv[1] : nullptr);
    benchFiles(dir);
    benchChats(dir);
    if (argc <= 1) fs::remove_all(dir);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "benchmark failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
