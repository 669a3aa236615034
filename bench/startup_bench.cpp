// How long a fresh program takes to give its first answer, beside `cat`
// echoing the same line in the same run.
//
//   vsm_bench_startup [work-dir]
//
// Each start is timed from just before the process is created to the
// arrival of the first line it writes: for the program the answer to a
// "version" request, for `cat` the request echoed. Three kinds of start take
// turns, 20 of each, so that whatever else the machine does weighs on all of
// them alike: `cat`, the program in a data folder that an earlier run
// created, and the program in a new, empty folder (it then creates the
// folder and the database). The medians are reported, with the ratio of each
// start of the program to `cat`'s.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core_child.h"

namespace {

namespace fs = std::filesystem;

constexpr int kStarts = 20;
constexpr double kExistingFolderTarget = 10;
constexpr double kNewFolderTarget = 15;
constexpr const char* kRequest = R"({"jsonrpc":"2.0","method":"version","seqno":1})";
// The answer carries the result object as JSON text, its quotes escaped.
constexpr const char* kVersionAnswer = R"("result":"{\"version\")";

using Clock = std::chrono::steady_clock;

// The first `cat` on PATH, as a shell would run it.
std::string findCat() {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::string candidate = (dir.empty() ? "." : dir) + "/cat";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  throw std::runtime_error("no cat on PATH");
}

// Seconds from just before `binary` starts in `dir` to its first line,
// which must contain `expected`. Ending the process is not timed.
double timeFirstLine(const std::string& binary, const std::string& dir,
                     const std::string& expected) {
  const auto start = Clock::now();
  std::string line;
  double seconds = 0;
  {
    CoreChild child(binary, dir);
    line = child.exchange(kRequest);
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
  }
  if (line.find(expected) == std::string::npos) {
    throw std::runtime_error(binary + " answered: " + line);
  }
  return seconds;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

void report(const char* what, double seconds, double reference, double target) {
  const double ratio = seconds / reference;
  std::printf("%-22s %8.2f ms  ratio %6.1fx (target <= %2.0fx) %s\n", what, seconds * 1e3,
              ratio, target, ratio <= target ? "ok" : "OVER");
}

void bench(const std::string& work) {
  const std::string cat = findCat();
  const std::string existing = work + "/existing";
  fs::create_directories(existing);
  timeFirstLine(VSM_CORE_BINARY, existing, kVersionAnswer);  // creates its data folder

  std::vector<double> catTimes, existingTimes, newTimes;
  for (int i = 0; i < kStarts; ++i) {
    catTimes.push_back(timeFirstLine(cat, work, "\"method\":\"version\""));
    existingTimes.push_back(timeFirstLine(VSM_CORE_BINARY, existing, kVersionAnswer));
    const std::string fresh = work + "/new-" + std::to_string(i);
    fs::create_directories(fresh);
    newTimes.push_back(timeFirstLine(VSM_CORE_BINARY, fresh, kVersionAnswer));
    fs::remove_all(fresh);
  }

  const double reference = median(catTimes);
  std::printf("first answer after start, median of %d starts each\n", kStarts);
  std::printf("%-22s %8.2f ms\n", "cat echoing the line", reference * 1e3);
  report("existing data folder", median(existingTimes), reference, kExistingFolderTarget);
  report("new data folder", median(newTimes), reference, kNewFolderTarget);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string dir = benchWorkDir(argc > 1 ? argv[1] : nullptr);
    bench(dir);
    if (argc <= 1) fs::remove_all(dir);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "benchmark failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
