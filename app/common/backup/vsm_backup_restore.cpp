// Restoring a backup archive into a folder: the course of a restore.
//
// A restore reads the archive (vsm_restore_archive.h: a tar, plain or
// under a compression decoded in-process, never through another program),
// takes only the entries a backup writes (vsm_restore_entries.h), and
// writes each file it places into a staging folder of the target's data
// folder first (vsm_restore_staging.h), under a name of its own, listed
// with the place it goes to. The database is checked as soon as it is
// staged (vsm_restore_database.h), which a backup does first: from then
// on only the images it names are staged, and those staged before it that
// it does not name go (vsm_restore_named.h). Folder entries make nothing:
// the folders on the way to what is placed are made with it. Only an
// archive read to its end with every entry sound, holding a database that
// passes its checks, is moved into the target (vsm_restore_place.h), so a
// restore over the current state (the way to roll back) either brings the
// archive's state or leaves the current one, never a mix of both. Every
// step in the target goes through descriptors of folders opened without
// following a link.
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
#include "vsm_restore_named.h"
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

  // Reads the archive to its end, staging every entry it places. False,
  // logged, at the first entry refused or failing, and for an archive that
  // is not whole.
  bool stage(VsmRestoreArchive& archive) {
    for (;;) {
      archive_entry* entry = nullptr;
      switch (archive.next(entry)) {
        case VsmRestoreArchive::Next::kEnd:
          named_.report();
          return true;
        case VsmRestoreArchive::Next::kRefused:
          return false;
        case VsmRestoreArchive::Next::kEntry:
          if (!stageEntry(archive, entry)) return false;
          break;
      }
    }
  }

  // Whether the archive held a database; it was checked as it was staged.
  bool checkDatabase(const VsmRestoreArchive& archive) const {
    return index_.count(kVsmDatabaseEntry) != 0 || archive.refuse("it holds no database");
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
    const bool database = entry.place == kVsmDatabaseEntry;
    if (database && index_.count(entry.place) != 0) {
      return vsmRefusedEntry(entry.name, "the archive holds a database before it");
    }
    // A folder is made on the way to what is placed in it, and only then;
    // an image goes only where the database names it. What is left out is
    // read all the same: the archive must be whole.
    const bool placed = !entry.folder && (database || named_.places(entry.place));
    std::string staged;
    VsmFd file;
    if (placed) {
      staged = std::to_string(files_++);
      file = staging_.makeFile(staged);
      if (!file.valid()) return false;
    }
    fault = archive.copyData(file.get(), header, entry.size, entry.limit);
    if (fault != nullptr) return vsmRefusedEntry(entry.name, fault);
    if (!placed) return true;
    list(entry.place, staged);
    if (database) return checkStagedDatabase(archive, staged);
    // Once the database is read, what it names bounds what is staged.
    if (index_.count(kVsmDatabaseEntry) == 0 && entries_.size() > kVsmMaxRestoredImages) {
      return archive.refuse("it holds more than " + std::to_string(kVsmMaxRestoredImages) +
                            " images before its database");
    }
    return true;
  }

  // Checks the database as soon as it is staged, puts it in
  // rollback-journal mode and reads which images it names; the images
  // staged before it that it does not name go. False, logged, when it is
  // unsound or the mode cannot be set.
  bool checkStagedDatabase(const VsmRestoreArchive& archive, const std::string& staged) {
    const int folder = staging_.folder();
    std::string fault = vsmPutInRollbackJournalMode(folder, staged);
    if (fault.empty()) fault = vsmRestoredDatabaseFault(folder, staged);
    if (fault.empty()) fault = named_.read(folder, staged);
    if (!fault.empty()) return archive.refuse("its database " + fault);
    std::vector<VsmStagedEntry> kept;
    for (VsmStagedEntry& entry : entries_) {
      if (entry.place == kVsmDatabaseEntry || named_.places(entry.place)) {
        kept.push_back(std::move(entry));
      } else {
        staging_.removeFile(entry.staged);
      }
    }
    entries_ = std::move(kept);
    index_.clear();
    for (std::size_t at = 0; at < entries_.size(); ++at) index_.emplace(entries_[at].place, at);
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

  VsmRestoreTarget target_;
  // Released, its file removed when the restore made it, before the
  // target's folders go.
  VsmDataFolderLock lock_{true};
  VsmRestoreStaging staging_;  // removed before what the target made
  VsmNamedImages named_;
  std::vector<VsmStagedEntry> entries_;  // the database and images to place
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
