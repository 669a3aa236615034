// Protecting and opening files through the program, as a chat client drives
// it, beside the raw cost of the same work measured in the same run.
//
//   vsm_bench_protect_open [work-dir]
//
// For 1 MiB, 64 MiB and 512 MiB it times "encryptFile" and "decryptFile"
// (the owner opening its own container) over the program's pipes, from the
// request line to its response line, and reads the program's peak resident
// memory (VmHWM) once the response has arrived. The raw cost is what the
// operations cannot do without: protecting digests the input (BLAKE2b),
// reads it, encrypts it (AEGIS-256) and writes the result; opening reads the
// container, decrypts the payload, writes the plaintext and digests it.
//
// Every measurement, raw ones included, runs in a fresh process (this
// program re-run with --raw-protect or --raw-open for the raw work), so that
// both sides pay alike for a process's first use of memory. Before each
// timed run, dirty pages are written back and the memory the run will use is
// made ready (see settle); the files stay in the page cache, as they would
// right after a chat client saved them. The best of five runs is reported
// for both.
#include <sodium.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "core_child.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kMiB = 1024 * 1024;
constexpr int kRuns = 5;

using Clock = std::chrono::steady_clock;
using Bytes = std::unique_ptr<unsigned char[]>;

// Readies the machine for a timed run that uses about `bytes` of memory:
// writes back what earlier runs left dirty in the page cache, so that no run
// pays for another's writes, then touches and frees that much memory. A
// virtual machine hands memory freed a while ago back to its host and pays
// again on first touch; freed just now, the run finds it ready, whichever
// side ran before.
void settle(uint64_t bytes) {
  sync();
  std::unique_ptr<char[]> warm(new (std::nothrow) char[bytes]);
  if (warm) {
    for (uint64_t i = 0; i < bytes; i += 4096) warm[i] = 1;
  }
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

void writeBytes(const std::string& path, const unsigned char* data, uint64_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!out) throw std::runtime_error("cannot write " + path);
}

Bytes readBytes(const std::string& path, uint64_t& size) {
  size = fs::file_size(path);
  Bytes data = std::make_unique_for_overwrite<unsigned char[]>(size);
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(data.get()), static_cast<std::streamsize>(size));
  if (!in) throw std::runtime_error("cannot read " + path);
  return data;
}

void digestFile(const std::string& path, unsigned char out[crypto_generichash_BYTES]) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> block(kMiB);
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES);
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    crypto_generichash_update(&state, reinterpret_cast<unsigned char*>(block.data()),
                              static_cast<unsigned long long>(in.gcount()));
  }
  crypto_generichash_final(&state, out, crypto_generichash_BYTES);
}

// The raw work's key; its value changes no cost.
struct Keys {
  unsigned char key[crypto_aead_aegis256_KEYBYTES] = {1};
  unsigned char nonce[crypto_aead_aegis256_NPUBBYTES] = {2};
};

// Digest, read, encrypt, write: what protecting cannot do without.
double rawProtect(const std::string& input, const std::string& output, const Keys& k) {
  settle(3 * fs::file_size(input));
  const auto start = Clock::now();
  unsigned char digest[crypto_generichash_BYTES];
  digestFile(input, digest);
  uint64_t size = 0;
  Bytes plain = readBytes(input, size);
  Bytes cipher = std::make_unique_for_overwrite<unsigned char[]>(size + 32);
  crypto_aead_aegis256_encrypt(cipher.get(), nullptr, plain.get(), size, nullptr, 0, nullptr,
                               k.nonce, k.key);
  writeBytes(output, cipher.get(), size + 32);
  return secondsSince(start);
}

// Read, decrypt, write, digest: what opening cannot do without.
double rawOpen(const std::string& input, const std::string& output, const Keys& k) {
  settle(3 * fs::file_size(input));
  const auto start = Clock::now();
  uint64_t size = 0;
  Bytes cipher = readBytes(input, size);
  Bytes plain = std::make_unique_for_overwrite<unsigned char[]>(size - 32);
  if (crypto_aead_aegis256_decrypt(plain.get(), nullptr, nullptr, cipher.get(), size, nullptr, 0,
                                   k.nonce, k.key) != 0) {
    throw std::runtime_error("raw decryption failed");
  }
  writeBytes(output, plain.get(), size - 32);
  unsigned char digest[crypto_generichash_BYTES];
  digestFile(output, digest);
  return secondsSince(start);
}

// One raw run in a fresh process: this program with --raw-protect or
// --raw-open, which prints the seconds its work took.
double rawInChild(const std::string& mode, const std::string& input, const std::string& output) {
  std::string command = "'";
  command += fs::read_symlink("/proc/self/exe").string();
  command += "' " + mode;
  for (const std::string* path : {&input, &output}) command += " '" + *path + "'";
  FILE* child = popen(command.c_str(), "r");
  if (child == nullptr) throw std::runtime_error("cannot run " + command);
  double seconds = -1;
  const int read = std::fscanf(child, "%lf", &seconds);
  if (pclose(child) != 0 || read != 1 || seconds < 0) {
    throw std::runtime_error("raw run failed: " + command);
  }
  return seconds;
}

std::string resultMember(const std::string& response, const std::string& member) {
  const std::string key = "\\\"" + member + "\\\":\\\"";
  const std::size_t begin = response.find(key);
  if (begin == std::string::npos) return "";
  const std::size_t from = begin + key.size();
  return response.substr(from, response.find("\\\"", from) - from);
}

struct Measure {
  double seconds = 1e30;
  uint64_t peak = 0;
  void add(double s, uint64_t p) {
    seconds = std::min(seconds, s);
    peak = std::max(peak, p);
  }
};

// One request in a fresh program, timed from request to response.
void timeRequest(Measure& m, const std::string& dir, uint64_t size, const std::string& request,
                 const std::string& member, std::string& answer) {
  CoreChild core(VSM_CORE_BINARY, dir);
  core.call(R"({"jsonrpc":"2.0","method":"version","seqno":1})", 1);  // started up
  settle(3 * size);
  const auto start = Clock::now();
  const std::string response = core.call(request, 2);
  const double seconds = secondsSince(start);
  m.add(seconds, core.peakResidentBytes());
  answer = resultMember(response, member);
  if (answer.empty()) throw std::runtime_error("request failed: " + response);
}

// Chat 7, protected, with one key-derivation record, as set-up leaves it.
void seedChat(const std::string& dir) {
  {
    CoreChild core(VSM_CORE_BINARY, dir);  // creates the database
    core.call(R"({"jsonrpc":"2.0","method":"version","seqno":1})", 1);
  }
  const std::string images = dir + "/.vessomar/chats/7/sent/";
  fs::create_directories(images);
  writeBytes(images + "1_1.png", reinterpret_cast<const unsigned char*>("key material"), 12);
  writeBytes(images + "1_2.png", reinterpret_cast<const unsigned char*>("salt image"), 10);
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

void report(const char* what, uint64_t size, const Measure& ours, double raw) {
  const double mib = static_cast<double>(size) / kMiB;
  const double limit = 2.2 * mib + 32;
  const double peak = static_cast<double>(ours.peak) / kMiB;
  std::printf(
      "%-12s %6.0f MiB  %8.3f s  %8.1f MiB/s  raw %8.3f s  ratio %5.2f %s  "
      "peak %7.1f MiB (limit %7.1f) %s\n",
      what, mib, ours.seconds, mib / ours.seconds, raw, ours.seconds / raw,
      ours.seconds <= 1.3 * raw ? "ok " : "OVER", peak, limit, peak <= limit ? "ok" : "OVER");
}

// One run of each side, raw then the program, each protecting and then
// opening; the files each side wrote are removed before the other side runs,
// so that both find the same memory free.
void benchSize(const std::string& dir, uint64_t size) {
  const std::string input = dir + "/files/in" + std::to_string(size / kMiB) + ".bin";
  writeInput(input, size);
  Measure protect, open;
  double rawProtectBest = 1e30, rawOpenBest = 1e30;
  for (int run = 0; run < kRuns; ++run) {
    rawProtectBest = std::min(rawProtectBest, rawInChild("--raw-protect", input, dir + "/raw.ct"));
    rawOpenBest = std::min(rawOpenBest, rawInChild("--raw-open", dir + "/raw.ct", dir + "/raw.pt"));
    fs::remove(dir + "/raw.ct");
    fs::remove(dir + "/raw.pt");

    // A file on record would answer from the record; each run protects anew.
    sql(dir, "DELETE FROM Files; DELETE FROM SentSplitKeys;");
    std::string container, opened;
    timeRequest(protect, dir, size,
                R"({"jsonrpc":"2.0","method":"encryptFile","params":{"chatId":7,"filePath":")" +
                    dir + R"(/files","fileName":")" + fs::path(input).filename().string() +
                    R"(","deleteInputFile":false},"seqno":2})",
                "encryptedFile", container);
    timeRequest(open, dir, size,
                R"({"jsonrpc":"2.0","method":"decryptFile","params":{"chatId":7,"filePath":")" +
                    dir + R"(/files","fileName":")" + fs::path(container).filename().string() +
                    R"(","direction":1},"seqno":2})",
                "decryptedFile", opened);
    fs::remove(container);
    fs::remove(opened);
  }
  fs::remove(input);
  report("encryptFile", size, protect, rawProtectBest);
  report("decryptFile", size, open, rawOpenBest);
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  try {
    const std::string mode = argc > 1 ? argv[1] : "";
    if ((mode == "--raw-protect" || mode == "--raw-open") && argc == 4) {
      const Keys keys;
      std::printf("%.6f\n", mode == "--raw-protect" ? rawProtect(argv[2], argv[3], keys)
                                                    : rawOpen(argv[2], argv[3], keys));
      return 0;
    }
    const std::string dir = benchWorkDir(argc > 1 ? argv[1] : nullptr);
    fs::create_directories(dir + "/files");
    seedChat(dir);
    for (uint64_t size : {1 * kMiB, 64 * kMiB, 512 * kMiB}) benchSize(dir, size);
    if (argc <= 1) fs::remove_all(dir);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "benchmark failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
