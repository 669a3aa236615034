// Protecting and opening files through the program, as a chat client drives
// it, beside the tools a user would otherwise pick, measured in the same run.
//
//   vsm_bench_protect_open [work-dir]      (needs `age`: bench/setup.sh)
//
// For 1 MiB, 64 MiB and 512 MiB of random data in the page cache it times
// "encryptFile" and "decryptFile" (the owner opening its own container)
// inside a running program, from the request line to its response line, and
// beside them:
//   - `age -e` and `age -d` of the same file, each a whole process;
//   - one BLAKE2b-256 pass over the same bytes in memory (libsodium), the
//     floor of both operations: the file's digest cannot be split across
//     threads.
// and prints the ratios against the targets:
//   encryptFile <= 1.15x BLAKE2b;  decryptFile <= 1.0x age -d and <= 1.3x
//   BLAKE2b (64 MiB and 512 MiB); encryptFile of 1 MiB <= 1.5x age -e.
// Memory: the program's peak resident set (VmHWM, which counts the pages of
// files it maps) and its peak private anonymous memory (RssAnon, sampled
// every millisecond) above the idle program; targets: at most 64 MiB for
// encryptFile, at most 1.1x the file size for decryptFile.
//
// Every timed run starts from the same state: dirty pages written back and
// the memory it will use made ready (see settle). Times are the best of
// several runs, memory figures the largest.
#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core_child.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kMiB = 1024 * 1024;

using Clock = std::chrono::steady_clock;

struct Targets {
  double encryptVsDigest = 1.15;
  double decryptVsAge = 1.0;
  double decryptVsDigest = 1.3;
  double smallEncryptVsAge = 1.5;  // 1 MiB, a whole age process
  double encryptAnonMiB = 64;
  double decryptAnonPerByte = 1.1;
};

// Readies the machine for a timed run that uses about `bytes` of memory:
// writes back what earlier runs left dirty in the page cache, so that no run
// pays for another's writes, then touches and frees that much memory. A
// virtual machine hands memory freed a while ago back to its host and pays
// again on first touch; freed just now, the run finds it ready, whichever
// side ran before.
void settle(uint64_t bytes) {
  sync();
  // In huge pages where they are on offer: a run that asks for huge pages
  // takes whole 2 MiB blocks, which memory touched in small pages need not
  // have readied; whole blocks serve a later allocation of any size.
  void* warm = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (warm == MAP_FAILED) return;
  madvise(warm, bytes, MADV_HUGEPAGE);
  for (uint64_t i = 0; i < bytes; i += 4096) static_cast<char*>(warm)[i] = 1;
  munmap(warm, bytes);
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void sql(const std::string& dir, const std::string& statements) {
  sqlite3* db = nullptr;
  sqlite3_open((dir + "/.vessomar/dbase/vsmchat.db").c_str(), &db);
  char* error = nullptr;
  if (sqlite3_exec(db, statements.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    std::string message = error ? error : "?";
    sqlite3_free(error);
    sqlite3_close(db);
    throw std::runtime_error("seeding failed: " + message);
  }
  sqlite3_close(db);
}

void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.eof() && !in) throw std::runtime_error("cannot read " + path);
  return bytes;
}

// Runs a tool to its end, its output and errors appended to dir/tools.log;
// returns the seconds from its start to its end.
double runTool(const std::string& dir, const std::vector<std::string>& args) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string log = dir + "/tools.log";
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (spawned != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    throw std::runtime_error(args[0] + " failed (see " + log + ")");
  }
  return secondsSince(start);
}

// Whether an executable of that name is on the PATH.
bool haveTool(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "";
  for (std::size_t from = 0; from <= dirs.size();) {
    std::size_t end = dirs.find(':', from);
    if (end == std::string::npos) end = dirs.size();
    const std::string dir = dirs.substr(from, end - from);
    if (access(((dir.empty() ? "." : dir) + "/" + name).c_str(), X_OK) == 0) return true;
    from = end + 1;
  }
  return false;
}

// One BLAKE2b-256 pass over bytes already in memory.
double digestSeconds(const std::string& bytes) {
  unsigned char digest[crypto_generichash_BYTES];
  const auto start = Clock::now();
  crypto_generichash(digest, sizeof(digest), reinterpret_cast<const unsigned char*>(bytes.data()),
                     bytes.size(), nullptr, 0);
  return secondsSince(start);
}

struct Measure {
  double seconds = 1e30;
  uint64_t peak = 0;      // VmHWM
  uint64_t anonPeak = 0;  // RssAnon above the idle program
  void add(double s, uint64_t p, uint64_t a) {
    seconds = std::min(seconds, s);
    peak = std::max(peak, p);
    anonPeak = std::max(anonPeak, a);
  }
};

// One request in a fresh program, timed from request to response, its
// private memory sampled while it runs.
std::string timeRequest(Measure& m, const std::string& dir, uint64_t size,
                        const std::string& request, const std::string& member) {
  CoreChild core(VSM_CORE_BINARY, dir);
  core.call(R"({"jsonrpc":"2.0","method":"version","seqno":1})", 1);  // started up
  const uint64_t idleAnon = core.statusBytes("RssAnon");
  settle(3 * size);
  std::atomic<bool> done{false};
  std::atomic<uint64_t> anonPeak{idleAnon};
  std::thread sampler([&] {
    while (!done.load()) {
      anonPeak.store(std::max(anonPeak.load(), core.statusBytes("RssAnon")));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const auto start = Clock::now();
  std::string response;
  try {
    response = core.call(request, 2);
  } catch (...) {
    done = true;
    sampler.join();
    throw;
  }
  const double seconds = secondsSince(start);
  done = true;
  sampler.join();
  const uint64_t anon = std::max(anonPeak.load(), core.statusBytes("RssAnon"));
  m.add(seconds, core.statusBytes("VmHWM"), anon - std::min(anon, idleAnon));
  const std::string answer = resultMember(response, member);
  if (answer.empty()) throw std::runtime_error("request failed: " + response);
  return answer;
}

// Chat 7, protected, with one key-derivation record, as set-up leaves it.
void seedChat(const std::string& dir) {
  {
    CoreChild core(VSM_CORE_BINARY, dir);  // creates the database
    core.call(R"({"jsonrpc":"2.0","method":"version","seqno":1})", 1);
  }
  const std::string images = dir + "/.vessomar/chats/7/sent/";
  fs::create_directories(images);
  writeBytes(images + "1_1.png", "key material");
  writeBytes(images + "1_2.png", "salt image");
  sql(dir,
      "INSERT INTO chats (chat_id, is_vessmar_protected, is_blocked) VALUES (7, 1, 0);"
      "INSERT INTO SentKdfs (recipient_id, kdf_name, kgm_path, algo, ikm, salt, info) "
      "VALUES (7, 'kdf_1', '" +
          images + "', 'Vess_HKDF_a_1', '1_1.png', '1_2.png', 'i');");
}

void writeInput(const std::string& path, uint64_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<unsigned char> block(kMiB);
  for (uint64_t done = 0; done < size; done += block.size()) {
    randombytes_buf(block.data(), block.size());
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(std::min<uint64_t>(block.size(), size - done)));
  }
}

// "target <= <limit><unit>: met" (or "NOT met"); unit follows the limit, as in "1.15x".
std::string verdict(double value, double limit, const char* unit = "x") {
  char text[80];
  std::snprintf(text, sizeof(text), "target <= %.2f%s: %s", limit, unit,
                value <= limit ? "met" : "NOT met");
  return text;
}

double mib(uint64_t bytes) { return static_cast<double>(bytes) / kMiB; }

// Best of `runs` runs of each measurement, each side after the same settle.
void benchSize(const std::string& dir, const std::string& recipient, uint64_t size, int runs,
               const Targets& t) {
  const std::string input = dir + "/files/in" + std::to_string(size / kMiB) + ".bin";
  const std::string sealed = dir + "/age.age", unsealed = dir + "/age.out";
  writeInput(input, size);
  Measure protect, open;
  double ageEncrypt = 1e30, ageDecrypt = 1e30, digest = 1e30;
  {
    const std::string bytes = readBytes(input);
    for (int run = 0; run < runs; ++run) digest = std::min(digest, digestSeconds(bytes));
  }
  for (int run = 0; run < runs; ++run) {
    fs::remove(sealed);
    settle(3 * size);
    ageEncrypt = std::min(ageEncrypt, runTool(dir, {"age", "-e", "-r", recipient, "-o", sealed,
                                                    input}));
    fs::remove(unsealed);
    settle(3 * size);
    ageDecrypt = std::min(ageDecrypt, runTool(dir, {"age", "-d", "-i", dir + "/age-key.txt",
                                                    "-o", unsealed, sealed}));
    fs::remove(sealed);
    fs::remove(unsealed);

    // A file on record would answer from the record; each run protects anew.
    sql(dir, "DELETE FROM Files; DELETE FROM SentSplitKeys;");
    const std::string container = timeRequest(
        protect, dir, size,
        R"({"jsonrpc":"2.0","method":"encryptFile","params":{"chatId":7,"filePath":")" + dir +
            R"(/files","fileName":")" + fs::path(input).filename().string() +
            R"(","deleteInputFile":false},"seqno":2})",
        "encryptedFile");
    const std::string opened = timeRequest(
        open, dir, size,
        R"({"jsonrpc":"2.0","method":"decryptFile","params":{"chatId":7,"filePath":")" + dir +
            R"(/files","fileName":")" + fs::path(container).filename().string() +
            R"(","direction":1},"seqno":2})",
        "decryptedFile");
    if (readBytes(opened) != readBytes(input)) throw std::runtime_error("opened file differs");
    fs::remove(container);
    fs::remove(opened);
  }
  fs::remove(input);

  const bool small = size <= kMiB;
  const std::string encryptVsDigest =
      small ? "no target" : verdict(protect.seconds / digest, t.encryptVsDigest);
  const std::string encryptVsAge =
      small ? verdict(protect.seconds / ageEncrypt, t.smallEncryptVsAge) : "no target";
  const std::string decryptVsDigest =
      small ? "no target" : verdict(open.seconds / digest, t.decryptVsDigest);
  const std::string decryptVsAge =
      small ? "no target" : verdict(open.seconds / ageDecrypt, t.decryptVsAge);
  std::printf("%4.0f MiB  BLAKE2b %.4f s  age -e %.4f s  age -d %.4f s\n", mib(size), digest,
              ageEncrypt, ageDecrypt);
  std::printf("  encryptFile %.4f s  %.2fx BLAKE2b (%s)  %.2fx age -e (%s)\n", protect.seconds,
              protect.seconds / digest, encryptVsDigest.c_str(), protect.seconds / ageEncrypt,
              encryptVsAge.c_str());
  std::printf("              VmHWM %.1f MiB  anonymous peak +%.1f MiB (%s)\n",
              mib(protect.peak), mib(protect.anonPeak),
              verdict(mib(protect.anonPeak), t.encryptAnonMiB, " MiB").c_str());
  std::printf("  decryptFile %.4f s  %.2fx BLAKE2b (%s)  %.2fx age -d (%s)\n", open.seconds,
              open.seconds / digest, decryptVsDigest.c_str(), open.seconds / ageDecrypt,
              decryptVsAge.c_str());
  std::printf("              VmHWM %.1f MiB  anonymous peak +%.1f MiB (%s)\n",
              mib(open.peak), mib(open.anonPeak),
              verdict(static_cast<double>(open.anonPeak) / static_cast<double>(size),
                      t.decryptAnonPerByte, "x the file")
                  .c_str());
  std::fflush(stdout);
}

// The recipient of a fresh age identity in dir/age-key.txt.
std::string makeAgeIdentity(const std::string& dir) {
  const std::string keyFile = dir + "/age-key.txt";
  fs::remove(keyFile);
  runTool(dir, {"age-keygen", "-o", keyFile});
  const std::string text = readBytes(keyFile);
  const std::size_t at = text.find("age1");
  if (at == std::string::npos) throw std::runtime_error("no recipient in " + keyFile);
  return text.substr(at, text.find_first_of("\r\n", at) - at);
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  signal(SIGPIPE, SIG_IGN);
  if (!haveTool("age") || !haveTool("age-keygen")) {
    std::fprintf(stderr, "age is missing: run bench/setup.sh first\n");
    return 1;
  }
  try {
    const std::string dir = benchWorkDir(argc > 1 ? argv[1] : nullptr);
    fs::create_directories(dir + "/files");
    seedChat(dir);
    const std::string recipient = makeAgeIdentity(dir);
    const Targets targets;
    benchSize(dir, recipient, 1 * kMiB, 15, targets);
    benchSize(dir, recipient, 64 * kMiB, 9, targets);
    benchSize(dir, recipient, 512 * kMiB, 7, targets);
    if (argc <= 1) fs::remove_all(dir);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "benchmark failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
