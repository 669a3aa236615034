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
// Memory: the peak resident memory (VmHWM) of a fresh program, less that of
// an idle one, after it served one request line of each of the costliest
// kinds (an event whose "pdu" is one-digit numbers, an event whose answer
// sends a long name back, the file flows' long texts) at several lengths up
// to the line limit; target: below 128 MiB. Also a line four times the
// limit, which is dropped as it is read.
//
// Queue: a flood of such event lines to a program whose loop is not
// started; the peak above idle beside the queue's bound. Also 1,000,000
// event lines with an empty "pdu", which the queue's bound holds by each
// event's fixed cost; target: below 128 MiB above idle.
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
constexpr double kPeakTarget = 128 * kMiB;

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
  return pduNumbers(bytes);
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

// ---- Memory ------------------------------------------------------------------

// A line of at most `length` bytes: head, unit as often as it fits, tail.
std::string filled(const std::string& head, const std::string& unit, const std::string& tail,
                   std::size_t length) {
  std::string line = head;
  line.reserve(length);
  while (line.size() + unit.size() + tail.size() <= length) line += unit;
  return line + tail;
}

// A "produceEvent" whose "pdu" is one-digit numbers: the costliest line to
// read, two bytes of line per byte of "pdu".
std::string zerosEvent(std::size_t length, int seqno) {
  const std::string event = produceEvent(6, "", seqno);
  const std::string::size_type open = event.find("\"pdu\":[") + 7;
  return filled(event.substr(0, open) + "0", ",0", event.substr(open), length);
}

// A peer's split-key request for a file this side never protected, whose
// name fills the line: the answer ("deleted") sends the name back.
std::string echoedNameEvent(std::size_t length, int seqno) {
  VessPDU request;
  request.set_msgtype(VSM_PDU_MSG_TYPE_SPLITKEYS_REQUEST);
  request.mutable_splitkeysreq()->mutable_hash()->set_data(std::string(64, 'a'));
  std::size_t name = (length - produceEvent(6, "", seqno).size()) / 2;
  for (;;) {
    request.mutable_splitkeysreq()->set_filename(std::string(name, '\x01'));  // "1," each
    std::string bytes;
    request.SerializeToString(&bytes);
    std::string line = produceEvent(6, pduNumbers(bytes), seqno);
    if (line.size() <= length) return line;
    name -= (line.size() - length + 1) / 2;
  }
}

// Texts of a file flow that fill the line.
std::string encryptLine(std::size_t length, int seqno) {
  return filled(R"({"jsonrpc":"2.0","method":"encryptFile","params":{"chatId":7,"filePath":"/",)"
                R"("deleteInputFile":false,"fileName":")",
                "x", R"("},"seqno":)" + std::to_string(seqno) + "}", length);
}

std::string answerForwardLine(std::size_t length, int seqno) {
  const std::string half((length - 160) / 2, 'x');
  return R"({"jsonrpc":"2.0","method":"answerForwardRequest","params":{"chatId":7,"grant":true,)"
         R"("fileName":")" + half + R"(","fileHash":")" + half + R"("},"seqno":)" +
         std::to_string(seqno) + "}";
}

struct Shape {
  const char* name;
  std::string (*line)(std::size_t length, int seqno);
  bool event;  // handled by the event loop, which answers with a notification
};

const Shape kShapes[] = {
    {"event, one-digit pdu numbers", zerosEvent, true},
    {"event, name sent back", echoedNameEvent, true},
    {"encryptFile, long file name", encryptLine, false},
    {"answerForwardRequest, long names", answerForwardLine, false},
};

// The peak memory of a fresh program (event loop running) that served
// `line` with this seqno: its response, or for an event the notification
// the loop raised for it.
double peakAfter(const std::string& dir, const std::string& line, int seqno, bool event) {
  CoreChild core(VSM_CORE_BINARY, dir);
  core.call(R"({"jsonrpc":"2.0","method":"startEventLoop","seqno":1})", 1);
  if (event) {
    core.send(line);
    const std::string tag = "\"seqNo\":" + std::to_string(seqno) + ",";
    for (std::string out = core.readLine(); out.find(tag) == std::string::npos;
         out = core.readLine()) {
      if (out.find("\"error\"") != std::string::npos) throw std::runtime_error(out);
    }
  } else if (!line.empty()) {
    core.call(line, seqno);
  }
  core.call(R"({"jsonrpc":"2.0","method":"version","seqno":99})", 99);
  return static_cast<double>(core.peakResidentBytes());
}

// Serving one line of each shape at several lengths up to the limit: the
// peak above an idle program, against 128 MiB.
double benchMemory(const std::string& dir) {
  const double idle = peakAfter(dir, "", 0, false);
  std::printf("memory       idle program: peak %7.1f MiB\n", idle / kMiB);
  const std::size_t lengths[] = {1024 * 1024, kMaxRequestLineBytes / 2, kMaxRequestLineBytes};
  for (const Shape& shape : kShapes) {
    for (std::size_t length : lengths) {
      const std::string line = shape.line(length, 7);
      const double above = peakAfter(dir, line, 7, shape.event) - idle;
      std::printf("memory       %-34s line %6.2f MiB  peak above idle %7.1f MiB "
                  "(target %4.0f MiB) %s\n",
                  shape.name, line.size() / kMiB, above / kMiB, kPeakTarget / kMiB,
                  above < kPeakTarget ? "ok" : "OVER");
    }
  }
  const std::string overlong = R"({"jsonrpc":"2.0","method":"version","seqno":1,"x":")" +
                               std::string(4 * kMaxRequestLineBytes, 'x') + "\"}";
  const double dropped = peakAfter(dir, overlong, 0, false) - idle;
  std::printf(
      "memory       line of %6.2f MiB, over the limit, dropped: peak above idle %7.1f MiB\n",
      overlong.size() / kMiB, dropped / kMiB);
  return idle;
}

// A flood of the costliest event lines, each just under the line limit, to
// a program whose event loop is not started: the queue fills to its bound
// and the rest are refused with error 1. The peak above an idle program,
// beside the bound.
void benchQueue(const std::string& dir, double idle) {
  const std::string line = zerosEvent(kMaxRequestLineBytes, 5);
  const std::size_t pduBytes = (line.size() - produceEvent(6, "", 5).size()) / 2;
  const std::size_t events = kMaxQueuedEventBytes / pduBytes + 5;
  CoreChild core(VSM_CORE_BINARY, dir);
  for (std::size_t i = 0; i < events; ++i) core.send(line);
  core.send(R"({"jsonrpc":"2.0","method":"version","seqno":99})");
  int refused = 0;
  for (std::string answer = core.readLine(); answer.find("\"seqNo\":99}") == std::string::npos;
       answer = core.readLine()) {
    if (answer.find("Event queue is full") != std::string::npos) ++refused;
  }
  const double above = static_cast<double>(core.peakResidentBytes()) - idle;
  std::printf("queue        %zu events of %5.2f MiB of pdu, loop not started: %zu queued, %d "
              "refused; peak above idle %7.1f MiB, queue bound %4.0f MiB (%.2fx the bound)\n",
              events, pduBytes / kMiB, events - refused, refused, above / kMiB,
              kMaxQueuedEventBytes / kMiB, above / kMaxQueuedEventBytes);
}

// 1,000,000 event lines with an empty "pdu" to a program whose event loop
// is not started: each event's fixed cost fills the queue's bound, the rest
// are refused with error 1. The peak above an idle program, beside the
// bound, against 128 MiB.
void benchEmptyEvents(const std::string& dir, double idle) {
  constexpr std::size_t kLines = 1000000;
  const std::string line = produceEvent(6, "", 5);
  CoreChild core(VSM_CORE_BINARY, dir);
  // Written from a thread of its own: the refusals must be read meanwhile,
  // or both pipes fill up.
  std::thread writer([&] {
    for (std::size_t i = 0; i < kLines; ++i) core.send(line);
    core.send(R"({"jsonrpc":"2.0","method":"version","seqno":99})");
  });
  std::size_t refused = 0;
  for (std::string answer = core.readLine(); answer.find("\"seqNo\":99}") == std::string::npos;
       answer = core.readLine()) {
    if (answer.find("Event queue is full") != std::string::npos) ++refused;
  }
  writer.join();
  const double above = static_cast<double>(core.peakResidentBytes()) - idle;
  std::printf("queue        %zu events with an empty pdu, loop not started: %zu queued, %zu "
              "refused; peak above idle %7.1f MiB (idle program %7.1f MiB), queue bound %4.0f "
              "MiB (%.2fx the bound; target %4.0f MiB) %s\n",
              kLines, kLines - refused, refused, above / kMiB, idle / kMiB,
              kMaxQueuedEventBytes / kMiB, above / kMaxQueuedEventBytes, kPeakTarget / kMiB,
              above < kPeakTarget ? "ok" : "OVER");
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  try {
    const std::string dir = benchWorkDir(argc > 1 ? argv[1] : nullptr);
    benchEvents(dir);
    const double idle = benchMemory(dir);
    benchQueue(dir, idle);
    benchEmptyEvents(dir, idle);
    if (argc <= 1) fs::remove_all(dir);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "benchmark failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
