#include "vsm_restore_target.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <system_error>

#include "vsm_backup_entries.h"
#include "vsm_fs_helpers.h"
#include "vsm_logging.h"
#include "vsm_restore_rules.h"
#include "vsm_restore_steps.h"

namespace fs = std::filesystem;

namespace {

// What the walk opens: the thing itself, a link included, with no right
// asked but passing through, so that a folder that only lets its user pass
// is passed as the kernel's own resolution would.
constexpr int kWayFlags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
constexpr int kMaxLinks = 40;  // as the kernel's own resolution

// Whether the restore may trust the user `uid` not to steer it.
bool trusted(uid_t uid) {
  return uid == 0 || uid == ::geteuid();
}

// Whether nobody the restore cannot trust may change what the folder of
// `st` holds.
bool onlyTrustedChange(const struct stat& st) {
  return trusted(st.st_uid) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Whether the walk may step from the folder of `from` into the folder of
// `to`: from root's folders into anybody's, from a user's only into that
// user's own.
bool safeStep(const struct stat& from, const struct stat& to) {
  return from.st_uid == 0 || from.st_uid == to.st_uid;
}

// The components of the absolute path `path`, "." and ".." resolved as
// text and "" left out.
std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> parts;
  for (const fs::path& part : path.lexically_normal().relative_path()) {
    if (!part.empty() && part != ".") parts.push_back(part.string());
  }
  return parts;
}

// The target of the link open at `link` (an O_PATH descriptor of it).
bool readLink(int link, std::string& to) {
  std::string buffer(PATH_MAX, '\0');
  const ssize_t n = ::readlinkat(link, "", buffer.data(), buffer.size());
  if (n < 0) return false;
  if (static_cast<std::size_t>(n) == buffer.size()) {
    errno = ENAMETOOLONG;
    return false;
  }
  to.assign(buffer.data(), static_cast<std::size_t>(n));
  return true;
}

}  // namespace

VsmFd vsmMakeRestoreFolder(int parent, const std::string& name, const VsmRestoreOwner& owner,
                           struct stat& made) {
  vsmRestoreStep(parent, name.c_str());
  if (::mkdirat(parent, name.c_str(), kVsmRestoreFolderMode) != 0) return VsmFd();
  // Known before it is opened: a folder made by a restore that runs out of
  // descriptors goes again all the same.
  if (::fstatat(parent, name.c_str(), &made, AT_SYMLINK_NOFOLLOW) != 0) return VsmFd();
  vsmRestoreStep(parent, name.c_str());
  VsmFd folder(::openat(parent, name.c_str(), kVsmRestoreFolderFlags));
  struct stat st;
  if (!folder.valid() || ::fstat(folder.get(), &st) != 0) return VsmFd();
  if (st.st_dev != made.st_dev || st.st_ino != made.st_ino) {
    errno = ESTALE;  // another folder took its name
    return VsmFd();
  }
  vsmRestoreStep(folder.get(), "");
  if (::fchmod(folder.get(), kVsmRestoreFolderMode) != 0 ||
      (owner.give && ::fchown(folder.get(), owner.uid, owner.gid) != 0)) {
    return VsmFd();
  }
  return folder;
}

VsmRestoreTarget::~VsmRestoreTarget() {
  // Only the very folder made goes, and only when empty.
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
    vsmRestoreStep(it->parent.get(), it->name.c_str());
    struct stat st;
    if (::fstatat(it->parent.get(), it->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        st.st_dev == it->device && st.st_ino == it->inode) {
      ::unlinkat(it->parent.get(), it->name.c_str(), AT_REMOVEDIR);
    }
  }
}

bool VsmRestoreTarget::prepare(const std::string& output_dir) {
  if (!openRoot(output_dir)) return false;
  vsmRestoreStep(root_.get(), kVsmDataFolderName);
  struct stat st;
  if (::fstatat(root_.get(), kVsmDataFolderName, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      !S_ISDIR(st.st_mode)) {
    return refuse(root_path_, std::string(kVsmDataFolderName) + " is no folder");
  }
  data_ = VsmFd(::openat(root_.get(), kVsmDataFolderName, kVsmRestoreFolderFlags));
  if (!data_.valid() && errno == ENOENT) data_ = make(root_.get(), kVsmDataFolderName);
  if (!data_.valid()) {
    return refuse(root_path_, dataPath() + " cannot be opened: " + vsmErrnoText(errno));
  }
  return true;
}

std::string VsmRestoreTarget::dataPath() const {
  return root_path_ + "/" + kVsmDataFolderName;
}

// Walks from "/" to the target, again from "/" after each link followed,
// and makes what is missing of it.
bool VsmRestoreTarget::openRoot(const std::string& output_dir) {
  std::error_code ec;
  fs::path wanted = fs::absolute(output_dir, ec);
  if (ec) return refuse(output_dir, "the working folder cannot be read: " + ec.message());
  for (int links = 0;;) {
    const std::vector<std::string> parts = components(wanted);
    VsmFd at(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat atStat;
    if (!at.valid() || ::fstat(at.get(), &atStat) != 0) {
      return refuse(output_dir, "/ cannot be opened: " + vsmErrnoText(errno));
    }
    std::string path;  // the way so far, "" for "/"
    std::size_t i = 0;
    bool followed = false;
    for (; i < parts.size(); ++i) {
      const std::string here = path + "/" + parts[i];
      vsmRestoreStep(at.get(), parts[i].c_str());
      VsmFd next(::openat(at.get(), parts[i].c_str(), kWayFlags));
      struct stat st;
      if (!next.valid() && errno == ENOENT) break;  // made below
      if (!next.valid() || ::fstat(next.get(), &st) != 0) {
        return refuse(output_dir, here + " cannot be opened: " + vsmErrnoText(errno));
      }
      if (S_ISLNK(st.st_mode)) {
        if (!onlyTrustedChange(atStat) || !trusted(st.st_uid)) {
          return refuse(output_dir, "its way passes the symbolic link " + here +
                                        ", in a folder another user can change");
        }
        std::string to;
        if (++links > kMaxLinks) return refuse(output_dir, here + ": " + vsmErrnoText(ELOOP));
        if (!readLink(next.get(), to)) {
          return refuse(output_dir, here + " cannot be read: " + vsmErrnoText(errno));
        }
        wanted = fs::path(path.empty() ? "/" : path) / to;  // an absolute `to` replaces it
        for (std::size_t rest = i + 1; rest < parts.size(); ++rest) wanted /= parts[rest];
        followed = true;
        break;
      }
      if (!S_ISDIR(st.st_mode)) return refuse(output_dir, here + " is no folder");
      if (!safeStep(atStat, st)) {
        return refuse(output_dir, "its way enters " + here +
                                      ", which belongs to another user than the folder above it");
      }
      at = std::move(next);
      atStat = st;
      path = here;
    }
    if (followed) continue;
    if (::geteuid() == 0) {
      // Whoever owns the folder reached gets what is made there.
      vsmRestoreStep(at.get(), "");
      if (::fstat(at.get(), &atStat) != 0) {
        return refuse(output_dir, (path.empty() ? "/" : path) + " cannot be read: " +
                                      vsmErrnoText(errno));
      }
      owner_ = {true, atStat.st_uid, atStat.st_gid};
    }
    for (; i < parts.size(); ++i) {
      VsmFd next = make(at.get(), parts[i]);
      const int error = errno;
      path += "/" + parts[i];
      if (!next.valid()) {
        return refuse(output_dir, path + " cannot be made: " + vsmErrnoText(error));
      }
      at = std::move(next);
    }
    if (path.empty()) return refuse(output_dir, "a restore never goes into /");
    root_ = std::move(at);
    root_path_ = path;
    return true;
  }
}

bool VsmRestoreTarget::refuse(const std::string& output_dir, const std::string& why) const {
  VSM_LOG(1, "Refused the restore into %s: %s", output_dir.c_str(), why.c_str());
  return false;
}

// Makes the folder `name` in the folder open at `parent`, noted to be
// removed again unless kept.
VsmFd VsmRestoreTarget::make(int parent, const std::string& name) {
  // Had first: what is made can be removed again, even by a restore that
  // ran out of descriptors.
  VsmFd kept(::fcntl(parent, F_DUPFD_CLOEXEC, 0));
  if (!kept.valid()) return VsmFd();
  struct stat made {};
  VsmFd folder = vsmMakeRestoreFolder(parent, name, owner_, made);
  const int error = errno;
  if (made.st_ino != 0) made_.push_back({std::move(kept), name, made.st_dev, made.st_ino});
  errno = error;
  return folder;
}
