// Restoring a backup archive into a folder: the course of a restore.
//
// A restore reads the archive (vsm_restore_archive.h: a tar, plain or
// under a compression decoded in-process, never through another program),
// takes only the entries a backup writes (vsm_restore_entries.h), and
// writes each into a staging folder of the target's data folder first
// (vsm_restore_staging.h), under a name of its own, listed with the place
// it goes to. Only an archive read to its end with every entry sound,
// holding a database that passes its checks (vsm_restore_database.h), is
// moved into the target (vsm_restore_place.h), so a restore over the
// current state (the way to roll back) either brings the archive's state
// or leaves the current one, never a mix of both. Every step in the target
// goes through descriptors of folders opened without following a link.
#include <archive_entry.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "vsm_backup.h"
#include "vsm_backup_entries.h"
#include "vsm_data_folder_lock.h"
#include "vsm_logging.h"
#include "vsm_restore_archive.h"
#include "vsm_restore_database.h"
#include "vsm_restore_entries.h"
#include "vsm_restore_place.h"
#include "vsm_restore_rules.h"
#include "vsm_restore_staging.h"
#include "vsm_restore_steps.h"

namespace {

// One restore: the target, the staging folder in its data folder, and the
// entries staged there, in the archive's order.
class Restore {
 public:
  // Prepares the target and a staging folder in its data folder, once the
  // staging folders that restores killed there left are gone.
  bool prepare(const std::string& output_dir) {
    if (!target_.prepare(output_dir)) return false;
    const int data = target_.dataFolder();
    // A program running there, or another restore, owns the state.
    vsmRestoreStep(data, kVsmDataFolderLockName);
    const VsmDataFolderLock::Outcome locked = lock_.take(data);
    if (locked != VsmDataFolderLock::Outcome::kTaken) {
      VSM_LOG(1, "Refused the restore into %s: %s", target_.root().c_str(),
              locked == VsmDataFolderLock::Outcome::kHeld
                  ? "its data folder is in use by a program or another restore"
                  : "its data folder's lock cannot be taken");
      return false;
    }
    vsmSweepRestoreStaging(data, target_.dataPath());
    if (!staging_.make(data, target_.dataPath())) return false;
    // A staging folder a kill leaves is for its owner's program to sweep.
    const VsmRestoreOwner& owner = target_.owner();
    return !owner.give || staging_.giveTo(owner.uid, owner.gid);
  }

  // Reads the archive to its end, staging every entry. False, logged, at
  // the first entry refused or failing, and for an archive that is not
  // whole.
  bool stage(VsmRestoreArchive& archive) {
    for (;;) {
      archive_entry* entry = nullptr;
      switch (archive.next(entry)) {
        case VsmRestoreArchive::Next::kEnd:
          return true;
        case VsmRestoreArchive::Next::kRefused:
          return false;
        case VsmRestoreArchive::Next::kEntry:
          if (!stageEntry(archive, entry)) return false;
          break;
      }
    }
  }

  // Whether the staged archive holds a database the program can run on,
  // put in rollback-journal mode. False, logged, when it holds none or an
  // unsound one, or when the mode cannot be set.
  bool checkDatabase(const VsmRestoreArchive& archive) const {
    const auto at = index_.find(kVsmDatabaseEntry);
    if (at == index_.end()) return archive.refuse("it holds no database");
    const VsmStagedEntry& staged = entries_[at->second];
    std::string fault = vsmPutInRollbackJournalMode(staging_.folder(), staged.staged);
    if (fault.empty()) fault = vsmRestoredDatabaseFault(stagedPath(staged));
    if (fault.empty()) return true;
    return archive.refuse("its database " + fault);
  }

  // Moves the staged entries into the target, once every one was found to
  // fit its place. False, logged, when a check or a move fails.
  bool moveIn() {
    VsmRestorePlacer placer(target_, staging_);
    return placer.check(entries_) && placer.moveIn(entries_);
  }

 private:
  bool stageEntry(VsmRestoreArchive& archive, archive_entry* header) {
    VsmRestoreEntry entry;
    const char* fault = vsmRestoreEntryFault(header, entry);
    if (fault != nullptr) return vsmRefusedEntry(entry.name, fault);
    std::string staged;
    VsmFd file;
    if (!entry.folder) {
      staged = std::to_string(files_++);
      file = staging_.makeFile(staged);
      if (!file.valid()) return false;
    }
    fault = archive.copyData(file.get(), header, entry.size, entry.limit);
    if (fault != nullptr) return vsmRefusedEntry(entry.name, fault);
    if (!entry.parts.empty()) list(entry.place, staged);
    return true;
  }

  // A later entry of a place takes it over from an earlier one, as in tar.
  void list(const std::string& place, const std::string& staged) {
    const auto [at, added] = index_.emplace(place, entries_.size());
    if (added) {
      entries_.push_back({place, staged});
      return;
    }
    VsmStagedEntry& earlier = entries_[at->second];
    if (!earlier.staged.empty()) staging_.removeFile(earlier.staged);
    earlier.staged = staged;
  }

  std::string stagedPath(const VsmStagedEntry& entry) const {
    return staging_.path() + "/" + entry.staged;
  }

  VsmRestoreTarget target_;
  // Released, its file removed when the restore made it, before the
  // target's folders go.
  VsmDataFolderLock lock_{true};
  VsmRestoreStaging staging_;  // removed before what the target made
  std::vector<VsmStagedEntry> entries_;
  std::unordered_map<std::string, std::size_t> index_;  // place -> its entry
  std::size_t files_ = 0;  // files staged so far
};

}  // namespace

bool VessomarBackup::extractBackup(const std::string& tar_path, const std::string& output_dir) {
  VsmRestoreArchive archive;
  if (!archive.open(tar_path)) return false;
  Restore restore;
  return restore.prepare(output_dir) && restore.stage(archive) &&
         restore.checkDatabase(archive) && restore.moveIn();
}
