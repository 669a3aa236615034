/*
 * Snapshots a few folders below a base path into a path-ordered map: each entry's kind, permission
 * bits and size, plus the bytes of files and link targets. It then diffs the live folders against
 * that map or rewrites them to match. changes and restore re-read the folders with the copy as a
 * guide, so a file's bytes are read only when its kind and size still match. Excluded paths, and
 * everything below them, are never read, reported or touched.
 */
#include "fuzz_tree.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "fuzz_checks.h"
#include "fuzz_io.h"

namespace fs = std::filesystem;

void VsmFuzzTree::capture(const std::string& base, const std::vector<std::string>& roots,
                          const std::vector<std::string>& excluded) {
  base_ = base;
  roots_ = roots;
  excluded_ = excluded;
  copy_ = read(nullptr);
}

bool VsmFuzzTree::isExcluded(const std::string& relative) const {
  for (const std::string& folder : excluded_) {
    // A match is the path itself or one below it: excluding "data/db" skips "data/db/x" but not
    // "data/db-wal".
    if (relative == folder || relative.rfind(folder + "/", 0) == 0) return true;
  }
  return false;
}

VsmFuzzTree::Entries VsmFuzzTree::read(const Entries* wanted) const {
  Entries entries;
  for (const std::string& root : roots_) readInto(root, wanted, entries);
  return entries;
}

// Plain system calls: this runs twice for every input.
void VsmFuzzTree::readInto(const std::string& relative, const Entries* wanted,
                           Entries& entries) const {
  if (isExcluded(relative)) return;
  const std::string path = base_ + "/" + relative;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  Entry& entry = entries[relative];
  entry.mode = st.st_mode;
  entry.size = S_ISDIR(st.st_mode) ? 0 : st.st_size;  // a folder's size follows its entries
  if (S_ISREG(st.st_mode)) {
    // A new or resized file keeps empty bytes. Its mode or size already tells it apart, and
    // restore rewrites it from the copy anyway.
    const auto same = wanted ? wanted->find(relative) : Entries::const_iterator();
    if (!wanted || (same != wanted->end() && same->second.mode == entry.mode &&
                    same->second.size == entry.size)) {
      entry.bytes = vsmFuzzReadFile(path);
    }
  } else if (S_ISLNK(st.st_mode)) {
    char target[4096];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
    // readlink writes no terminating zero, so its returned length bounds the target; a failure
    // leaves the target empty.
    entry.bytes.assign(target, n > 0 ? static_cast<std::size_t>(n) : 0);
  } else if (S_ISDIR(st.st_mode)) {
    DIR* dir = ::opendir(path.c_str());
    std::vector<std::string> names;
    // Names are collected and the folder is closed before descending, so only one folder handle is
    // open at a time.
    while (const dirent* item = dir ? ::readdir(dir) : nullptr) {
      const std::string name = item->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    if (dir) ::closedir(dir);
    for (const std::string& name : names) readInto(relative + "/" + name, wanted, entries);
  }
}

std::vector<std::string> VsmFuzzTree::changes() const {
  const Entries live = read(&copy_);
  std::vector<std::string> changed;
  for (const auto& [path, entry] : live) {
    auto it = copy_.find(path);
    if (it == copy_.end() || !(it->second == entry)) changed.push_back(path);
  }
  for (const auto& [path, entry] : copy_) {
    if (!live.count(path)) changed.push_back(path);
  }
  return changed;
}

void VsmFuzzTree::restore() const {
  const Entries live = read(&copy_);
  std::error_code ec;
  for (const auto& [path, entry] : live) {
    // Added paths are removed first. Removing a folder also removes what lies below it, and the
    // later removals of those paths fail quietly into ec.
    if (!copy_.count(path)) fs::remove_all(base_ + "/" + path, ec);
  }
  // The copy is ordered by path, so every folder comes before its content.
  for (const auto& [path, entry] : copy_) {
    auto it = live.find(path);
    if (it != live.end() && it->second == entry) continue;
    const std::string full = base_ + "/" + path;
    // A path whose kind changed, such as a file replaced by a folder, is removed before it is made
    // again.
    if (it != live.end() && (it->second.mode & S_IFMT) != (entry.mode & S_IFMT)) {
      fs::remove_all(full, ec);
    }
    bool ok = true;
    if (S_ISDIR(entry.mode)) {
      ok = fs::is_directory(full) || ::mkdir(full.c_str(), 0700) == 0;
    } else if (S_ISREG(entry.mode)) {
      ok = vsmFuzzWriteFile(full, entry.bytes);
    } else if (S_ISLNK(entry.mode)) {
      fs::create_symlink(entry.bytes, full, ec);
      ok = !ec;
    }
    // Links are not chmodded, since chmod would follow them. The mask 07777 keeps the permission
    // bits and drops the kind.
    if (!ok || (!S_ISLNK(entry.mode) && ::chmod(full.c_str(), entry.mode & 07777) != 0)) {
      vsmFuzzFail("cannot restore %s", full.c_str());
    }
  }
}
