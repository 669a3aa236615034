/*
 * Confines a fuzz process before any input runs, and later checks that it stayed confined.
 * vsmFuzzConfine must run while the process has a single thread. It fingerprints the "sentinel"
 * folder beside the scratch folder and enters a private mount namespace. It then leaves the
 * scratch folder, and any tmpfs folders under it, writable but without exec, devices or set-id,
 * makes every other mount read-only, and probes both. vsmFuzzCheckOutside compares the sentinel's
 * fingerprint with the first one, periodically and at exit.
 */
#include "fuzz_sandbox.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_checks.h"
#include "fuzz_io.h"

namespace fs = std::filesystem;

namespace {

std::string g_scratch;
std::string g_sentinel;
std::string g_fingerprint;

bool isWithin(const std::string& path, const std::string& folder) {
  // Matches only at a '/' boundary: "/a/scratch/x" is within "/a/scratch", but "/a/scratch2" is
  // not.
  return path == folder || (path.size() > folder.size() && path[folder.size()] == '/' &&
                            path.compare(0, folder.size(), folder) == 0);
}

// Mount points as /proc/self/mountinfo lists them (octal escapes decoded).
std::vector<std::string> mountPoints() {
  std::ifstream in("/proc/self/mountinfo");
  std::vector<std::string> points;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    // The fifth field is the mount point. Escapes in it are a backslash and three octal digits,
    // such as "\040" for a space.
    if (!(fields >> id >> parent >> device >> root >> point)) continue;
    std::string decoded;
    for (std::size_t i = 0; i < point.size(); ++i) {
      if (point[i] == '\\' && i + 3 < point.size()) {
        decoded += static_cast<char>(std::strtol(point.substr(i + 1, 3).c_str(), nullptr, 8));
        i += 3;
      } else {
        decoded += point[i];
      }
    }
    points.push_back(decoded);
  }
  if (points.empty()) vsmFuzzSetupFailed("cannot read /proc/self/mountinfo");
  return points;
}

// The per-mount flags a bind remount keeps unless told otherwise.
unsigned long currentFlags(const std::string& point, bool& readOnlyEnough) {
  struct statvfs info {};
  if (::statvfs(point.c_str(), &info) != 0) {
    vsmFuzzSetupFailed("statvfs %s: %s", point.c_str(), std::strerror(errno));
  }
  unsigned long flags = 0;
  // noexec and the atime flags become mount flags so that the bind remount below repeats and keeps
  // them. The callers add read-only, nodev and nosuid.
  if (info.f_flag & ST_NOEXEC) flags |= MS_NOEXEC;
  if (info.f_flag & ST_NOATIME) flags |= MS_NOATIME;
  if (info.f_flag & ST_NODIRATIME) flags |= MS_NODIRATIME;
  if (info.f_flag & ST_RELATIME) flags |= MS_RELATIME;
  // True when the mount is already read-only, nodev and nosuid, so it needs no remount.
  readOnlyEnough =
      (info.f_flag & ST_RDONLY) && (info.f_flag & ST_NODEV) && (info.f_flag & ST_NOSUID);
  return flags;
}

void remount(const std::string& point, unsigned long flags) {
  if (::mount(nullptr, point.c_str(), nullptr, MS_REMOUNT | MS_BIND | flags, nullptr) != 0) {
    vsmFuzzSetupFailed("remounting %s: %s", point.c_str(), std::strerror(errno));
  }
}

// Names, kinds, modes, sizes, times and contents of everything under root.
std::string fingerprint(const std::string& root) {
  std::vector<std::string> lines;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string path = it->path().string();
    struct stat st {};
    // lstat describes links rather than following them. Entries that cannot be stat'ed are
    // skipped.
    if (::lstat(path.c_str(), &st) != 0) continue;
    std::ostringstream line;
    line << path << ' ' << st.st_mode << ' ' << st.st_size << ' ' << st.st_mtim.tv_sec << '.'
         << st.st_mtim.tv_nsec;
    if (S_ISREG(st.st_mode)) {
      line << ' ' << vsmFuzzReadFile(path);
    }
    lines.push_back(line.str());
  }
  if (ec) return "unreadable: " + ec.message();
  // Sorted so that the iteration order cannot change the result.
  std::sort(lines.begin(), lines.end());
  std::string all;
  for (const std::string& line : lines) all += line + '\n';
  return all;
}

int threadCount() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // -1 when the line is absent, which also fails the single-thread check.
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return -1;
}

// A write below `folder` must fail for read-only file systems and only so.
void probe(const std::string& folder, bool mustWork) {
  const std::string path = folder + "/.vsm-fuzz-probe";
  const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
  // Saved at once, before close or unlink can overwrite it.
  const int error = errno;
  if (fd >= 0) {
    ::close(fd);
    ::unlink(path.c_str());
    if (!mustWork) vsmFuzzSetupFailed("%s is still writable", folder.c_str());
    return;
  }
  // Only EROFS counts as confined. Any other error, or any error where writing must work, ends the
  // set-up.
  if (mustWork || error != EROFS) {
    vsmFuzzSetupFailed("writing into %s: %s", folder.c_str(), std::strerror(error));
  }
}

}  // namespace

void vsmFuzzConfine(std::initializer_list<const char*> memoryFolders) {
  std::error_code ec;
  g_scratch = fs::canonical(fs::current_path(), ec).string();
  if (ec) vsmFuzzSetupFailed("no working directory: %s", ec.message().c_str());
  g_sentinel = fs::canonical(fs::path(g_scratch).parent_path() / "sentinel", ec).string();
  if (ec || !fs::is_directory(g_sentinel)) {
    vsmFuzzSetupFailed("no folder \"sentinel\" beside the scratch folder %s (see fuzz/run.sh)",
                       g_scratch.c_str());
  }
  // Taken before any mount changes, as the reference for vsmFuzzCheckOutside.
  g_fingerprint = fingerprint(g_sentinel);
  if (threadCount() != 1) vsmFuzzSetupFailed("threads started before confinement");

  if (::unshare(CLONE_NEWNS) != 0) {
    vsmFuzzSetupFailed("no private mount namespace (needs root): %s", std::strerror(errno));
  }
  // Nothing done below may reach the mounts of other processes.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    vsmFuzzSetupFailed("making mounts private: %s", std::strerror(errno));
  }
  // Binding the scratch folder onto itself makes it a mount point of its own. The loop below then
  // finds it and keeps it writable while its parent mount turns read-only.
  if (::mount(g_scratch.c_str(), g_scratch.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    vsmFuzzSetupFailed("binding %s: %s", g_scratch.c_str(), std::strerror(errno));
  }
  for (const char* name : memoryFolders) {
    const std::string folder = g_scratch + "/" + name;
    fs::create_directories(folder, ec);
    // The tmpfs folders are mounted before mountPoints() is read, so the loop treats them like the
    // rest of the scratch folder.
    if (::mount("vsm-fuzz", folder.c_str(), "tmpfs", MS_NODEV | MS_NOSUID | MS_NOEXEC,
                "size=512m,mode=0700") != 0) {
      vsmFuzzSetupFailed("tmpfs on %s: %s", folder.c_str(), std::strerror(errno));
    }
  }
  for (const std::string& point : mountPoints()) {
    bool readOnlyEnough = false;
    const unsigned long kept = currentFlags(point, readOnlyEnough);
    // Every mount outside the scratch folder ends up read-only, nodev and nosuid, whether it
    // already was or is remounted so.
    if (isWithin(point, g_scratch)) {
      remount(point, kept | MS_NODEV | MS_NOSUID | MS_NOEXEC);
    } else if (!readOnlyEnough) {
      remount(point, kept | MS_RDONLY | MS_NODEV | MS_NOSUID);
    }
  }
  // The working directory still lies on the mount beneath; relative paths
  // must go through the new ones.
  if (::chdir(g_scratch.c_str()) != 0) vsmFuzzSetupFailed("cannot enter %s", g_scratch.c_str());
  // The sentinel must now refuse writes with EROFS, and the scratch folder must accept them.
  probe(g_sentinel, false);
  probe(".", true);
}

const std::string& vsmFuzzScratch() { return g_scratch; }

void vsmFuzzCheckOutside(int every) {
  static int calls = 0;
  // The first call registers one more check at exit, with every set to 1, so the final state is
  // compared even when the last run fell between periods.
  static const bool atExit = [] {
    std::atexit([] { vsmFuzzCheckOutside(1); });
    return true;
  }();
  (void)atExit;
  // Nothing happens before confinement. With every 1000, calls 1 to 999 return and the 1000th
  // compares.
  if (g_sentinel.empty() || ++calls % every != 0) return;
  if (fingerprint(g_sentinel) != g_fingerprint) {
    vsmFuzzFail("%s changed: something was written outside %s", g_sentinel.c_str(),
                g_scratch.c_str());
  }
}
