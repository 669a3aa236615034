// The running program under load, each figure beside its reference measured
// in the same run.
//
//   vsm_bench_process [work-dir]
//
// Events: 1,000 split-key requests from the peer (message type 5, for a file
// this side protected) sent in one burst as "produceEvent" lines, timed from
// the first line to the 1,000th answer (code 21). Reference: 1,000 bare
// autocommit writes (one INSERT each, the database library's defaults) to a
// scratch database in the same folder. Target: the events take at most 1.0x
// the time of the writes. Best of five runs for both, each run in a fresh
// program that has answered one request of the same kind first.
//
// Memory: the peak resident memory (VmHWM) of a fresh program that has
// served one request line just under the line limit, a "produceEvent" whose
// "pdu" holds one-digit numbers (the costliest line to parse: one JSON node
// per two bytes), beside the 1 GiB limit; the same for a line four times the
// limit, which is dropped as it is read; and, as the base, for a program
// that has served one "version".
#include <sodium.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "VessomarProtocol.pb.h"
#include "core_child.h"
#include "vsm_apis.h"

namespace {

namespace fs = std::filesystem;

constexpr int kEvents = 1000;
constexpr int kRuns = 5;
constexpr int kChatId = 7;
constexpr double kMiB = 1024.0 * 1024.0;
constexpr double kMemoryLimit = 1024 * kMiB;

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs statements on a database of the folder; the first column of the
// last row, when there is one.
std::string sql(const std::string& file, const std::string& statements) {
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  std::string value;
  char* error = nullptr;
  auto keep = [](void* out, int, char** values, char**) {
    *static_cast<std::string*>(out) = values[0] ? values[0] : "";
    return 0;
  };
  const int rc = sqlite3_exec(db, statements.c_str(), keep, &value, &error);
  const std::string message = error ? error : "";
  sqlite3_free(error);
  sqlite3_close(db);
  if (rc != SQLITE_OK) throw std::runtime_error(statements + ": " + message);
  return value;
}

std::string coreDb(const std::string& dir) { return dir + "/.vessomar/dbase/vsmchat.db"; }

void writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string produceEvent(int eventType, const std::string& pdu, int seqno,
                         const std::string& mID = "", const std::string& pCode = "") {
  return R"({"jsonrpc":"2.0","method":"produceEvent","params":{"eventType":)" +
         std::to_string(eventType) + R"(,"mID":")" + mID +
         R"(","mName":"Bob","msgId":0,"fromId":0,"chatId":)" + std::to_string(kChatId) +
         R"(,"pCode":")" + pCode + R"(","filePath":"","fileName":"","direction":0,"pdu":[)" + pdu +
         R"(]},"seqno":)" + std::to_string(seqno) + "}";
}

std::string numbers(const std::string& bytes) {
  std::string out;
  for (unsigned char byte : bytes) {
    if (!out.empty()) out += ',';
    out += std::to_string(byte);
  }
  return out;
}

// Reads lines until a notification with this code.
void awaitNotification(CoreChild& core, int code) {
  const std::string tag = "\"message_type\":" + std::to_string(code) + ",";
  while (core.readLine().find(tag) == std::string::npos) {
  }
}

// A vault, and chat 7 protected with one key-derivation record and one file
// protected for it; returns the "pdu" numbers of the peer's request for that
// file's points.
std::string prepareFolder(const std::string& dir) {
  {
    CoreChild core(VSM_CORE_BINARY, dir);
    core.call(R"({"jsonrpc":"2.0","method":"startEventLoop","seqno":1})", 1);
    core.send(produceEvent(1, "", 2, "user", "pass code"));
    awaitNotification(core, 3);
  }
  const std::string images = dir + "/.vessomar/chats/7/sent/";
  fs::create_directories(images);
  writeText(images + "1_1.png", "key material");
  writeText(images + "1_2.png", "salt image");
  sql(coreDb(dir),
      "INSERT INTO chats (chat_id, is_vessmar_protected, is_blocked) VALUES (7, 1, 0);"
      "INSERT INTO SentKdfs (recipient_id, kdf_name, kgm_path, algo, ikm, salt, info) "
      "VALUES (7, 'kdf_1', '" +
          images + "', 'Vess_HKDF_a_1', '1_1.png', '1_2.png', 'i');");
  fs::create_directories(dir + "/files");
  writeText(dir + "/files/report.txt", "the file whose points the peer asks for");
  std::string container;
  {
    CoreChild core(VSM_CORE_BINARY, dir);
    const std::string answer = core.call(
        R"({"jsonrpc":"2.0","method":"encryptFile","params":{"chatId":7,"filePath":")" + dir +
            R"(/files","fileName":"report.txt","deleteInputFile":false},"seqno":2})",
        2);
    if (answer.find(".vsm") == std::string::npos) {
      throw std::runtime_error("protecting failed: " + answer);
    }
  }
  const std::string digest = sql(coreDb(dir), "SELECT file_hash FROM SentSplitKeys;");
  VessPDU request;
  request.set_msgtype(VSM_PDU_MSG_TYPE_SPLITKEYS_REQUEST);
  request.mutable_splitkeysreq()->set_filename("report_c7.txt.vsm");
  request.mutable_splitkeysreq()->mutable_hash()->set_data(digest);
  std::string bytes;
  request.SerializeToString(&bytes);
  return numbers(bytes);
}

// One burst in a fresh program: seconds from the first request to the last
// answer.
double timeEvents(const std::string& dir, const std::string& pdu) {
  CoreChild core(VSM_CORE_BINARY, dir);
  core.call(R"({"jsonrpc":"2.0","method":"startEventLoop","seqno":1})", 1);
  core.send(produceEvent(6, pdu, 2));
  awaitNotification(core, 21);  // the program has loaded its state

  const auto start = Clock::now();
  // Written from a thread of its own: the answers must be read meanwhile,
  // or both pipes fill up.
  std::thread writer([&] {
    for (int i = 0; i < kEvents; ++i) core.send(produceEvent(6, pdu, 100 + i));
  });
  for (int i = 0; i < kEvents; ++i) awaitNotification(core, 21);
  const double seconds = secondsSince(start);
  writer.join();
  return seconds;
}

// 1,000 single-row INSERTs, each its own transaction, into a new database.
double timeBareWrites(const std::string& dir) {
  const std::string file = dir + "/scratch.db";
  fs::remove(file);
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) throw std::runtime_error("scratch database");
  sqlite3_exec(db, "CREATE TABLE t (v INTEGER);", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t (v) VALUES (?);", -1, &insert, nullptr);
  const auto start = Clock::now();
  for (int i = 0; i < kEvents; ++i) {
    sqlite3_bind_int(insert, 1, i);
    if (sqlite3_step(insert) != SQLITE_DONE) throw std::runtime_error("scratch write failed");
    sqlite3_reset(insert);
  }
  const double seconds = secondsSince(start);
  sqlite3_finalize(insert);
  sqlite3_close(db);
  fs::remove(file);
  return seconds;
}

void benchEvents(const std::string& dir) {
  const std::string pdu = prepareFolder(dir);
  double events = 1e30, writes = 1e30;
  for (int run = 0; run < kRuns; ++run) {
    writes = std::min(writes, timeBareWrites(dir));
    events = std::min(events, timeEvents(dir, pdu));
  }
  const double ratio = events / writes;
  std::printf(
      "events       %d split-key requests  %8.3f s  %8.0f events/s   bare writes %8.3f s  "
      "%8.0f writes/s   ratio %5.2f (target 1.00) %s\n",
      kEvents, events, kEvents / events, writes, kEvents / writes, ratio,
      ratio <= 1.0 ? "ok" : "OVER");
}

// The peak memory of a fresh program after it served `line` and then a
// "version" (so the line was read, parsed and answered or dropped).
double peakAfter(const std::string& dir, const std::string& line) {
  CoreChild core(VSM_CORE_BINARY, dir);
  if (!line.empty()) core.send(line);
  core.call(R"({"jsonrpc":"2.0","method":"version","seqno":99})", 99);
  return static_cast<double>(core.peakResidentBytes());
}

void benchMemory(const std::string& dir) {
  // Stops before the limit: the members around the "pdu" take their part.
  const std::string head = produceEvent(6, "", 1);
  const std::string::size_type open = head.find("\"pdu\":[") + 7;
  std::string line = head.substr(0, open);
  const std::string tail = head.substr(open);
  line.reserve(kMaxRequestLineBytes);
  while (line.size() + 2 + tail.size() <= kMaxRequestLineBytes) line += "0,";
  line += "0" + tail;

  const double base = peakAfter(dir, "");
  const double accepted = peakAfter(dir, line);
  const std::string overlong = R"({"jsonrpc":"2.0","method":"version","seqno":1,"x":")" +
                               std::string(4 * kMaxRequestLineBytes, 'x') + "\"}";
  const double dropped = peakAfter(dir, overlong);
  std::printf(
      "memory       line of %6.2f MiB  peak %7.1f MiB (limit %6.0f MiB) %s   "
      "line of %6.2f MiB dropped: peak %7.1f MiB   idle program: peak %7.1f MiB\n",
      line.size() / kMiB, accepted / kMiB, kMemoryLimit / kMiB,
      accepted < kMemoryLimit ? "ok" : "OVER", overlong.size() / kMiB, dropped / kMiB, base / kMiB);
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  try {
    const std::string dir = benchWorkDir(argc > 1 ? argv[1] : nullptr);
    benchEvents(dir);
    benchMemory(dir);
    if (argc <= 1) fs::remove_all(dir);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "benchmark failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
