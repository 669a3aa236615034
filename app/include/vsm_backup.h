// VessomarBackup: a backup archive of the system's state (the state database
// and the key-generation images) and its restore.
//
// The archive is a POSIX tar in libarchive's restricted pax format, without
// compression. Each entry is a regular file with permissions 0644 in its
// header and no other attribute set. The archive holds every secret of the
// system, so the file itself is created with mode 0600.
//
// An instance writes one archive. It is written into a new file of its own
// beside the final name (VsmNewFile), which takes the name only when
// close() succeeds, so an existing archive of that name stays whole until a
// complete one replaces it, and a failed backup leaves nothing behind.
// Nothing else in the folder is removed, replaced or followed: a link or a
// folder under the archive's name stays and the backup fails.
//
// A killed backup leaves no copy of the secrets for good. Where the file
// system has unnamed files, the archive has no name until it is complete;
// elsewhere its temporary name is recorded, like the database's snapshot
// (see createBackup), in the records of the data folder it backs up
// (vsm_temporaries.h): the next backup of that data folder, and the next
// start of its program, remove what a killed one left.
//
// No operation throws. An instance is used by one thread at a time.
#ifndef VSM_BACKUP_H_
#define VSM_BACKUP_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

struct archive;
class VsmNewFile;

class VessomarBackup {
 public:
  // An archive to be written to tar_filename. Its new file (0600) is made
  // in the folder of tar_filename at the first write, which the library
  // holds back until it has a block of 10240 bytes or the archive's end. A
  // failure to make it is logged; the addition that wrote, and close(),
  // then fail.
  explicit VessomarBackup(const std::string& tar_filename);
  // Closes the archive when close() was not called.
  ~VessomarBackup();
  VessomarBackup(const VessomarBackup&) = delete;
  VessomarBackup& operator=(const VessomarBackup&) = delete;

  // Adds real_path's content as the entry archive_path. The file is opened
  // before anything is written: false with no entry when it is missing or
  // is not a regular file that can be opened. The entry holds exactly the
  // size announced in its header; a library failure, a read error or a file
  // whose size changes while it is read answers false and spoils the whole
  // archive (close() then fails).
  bool addFile(const std::string& real_path, const std::string& archive_path);

  // Adds every image below base_path, a data folder's "chats" folder, each
  // as archive_prefix + "/" + its path relative to base_path: the regular
  // files the program keeps as images, "<chat id>/sent/<image name>" and
  // "<chat id>/received/<image name>", where <chat id> is decimal digits
  // and <image name> a plain file name (vsmIsPlainFileName) of at most 255
  // bytes of printable ASCII ending in ".png" after a stem that is neither
  // empty, "." nor ".." (vsm_image_names.h holds the rule). Whatever else
  // lies there (another file, a folder with all it holds, an image name no
  // restore takes) is left out with a severity-2 line each; so is a link or
  // anything but a regular file under an image's name: the program writes
  // none. False when base_path is missing (nothing added), when the walk
  // fails, or when any image could not be added, one larger than an image
  // can be (kVsmMaxImageBytes) included; the images that could be are in
  // the archive.
  bool addDirectory(const std::string& base_path, const std::string& archive_prefix);

  // Adds a consistent snapshot of the database at db_path as
  // ".vessomar/dbase/vsmchat.db", then the images below data_dir under
  // ".vessomar/chats". The snapshot (SQLite's online backup) is a private
  // temporary file (0600) in the database's own folder, removed afterwards:
  // its plaintext goes nowhere the database's is not. It is copied a few
  // hundred pages at a time, each step holding the database's read lock
  // only while it runs, so a running program, whose writes wait a few
  // seconds for a lock, never fails for it. A write by another process
  // between two steps starts the copy over; after a few restarts the rest
  // is copied in one step, which the writers wait out. A step that meets a
  // lock all the same is tried a few times before the copy gives up. A
  // database this process has open is copied through that connection (its
  // writes never start the copy over), any other through a read-only
  // connection of its own. The program puts every image in place whole, so
  // a backup taken while it runs never meets one that changes as it is
  // read.
  //
  // When db_path is the program's "<data folder>/dbase/<file>" and that
  // data folder has its records folder "temporaries" (which every start of
  // the program makes), the snapshot's temporary name, and the archive's
  // where it gets one (unless additions before made its file), are
  // recorded there, and every temporary recorded there whose writer has
  // ended (a killed backup's, a killed program's) is removed first. In any
  // other layout no folder is made for records: the temporaries are
  // recorded only where this process keeps records, and a kill may leave
  // the snapshot beside the database and, where the file system has no
  // unnamed files, the archive's temporary beside the archive.
  //
  // True only when both parts were added whole. Otherwise (a missing or
  // damaged database, a snapshot that fails, an image that cannot be added
  // or is larger than an image can be) the archive is spoiled: close()
  // fails and an earlier archive of that name stays as it was.
  bool createBackup(const std::string& db_path, const std::string& data_dir);

  // Writes the end of the archive, flushes it to disk and gives it its name,
  // then flushes the name's folder. The archive takes the place of a
  // regular file of that name only when a createBackup answered true: an
  // instance that backed up no whole state (none called, or only addFile
  // and addDirectory) makes its archive under a free name alone, so that an
  // earlier archive is never replaced by a lesser one. True only when every
  // write succeeded, no createBackup answered false, and the archive is in
  // place; otherwise it is dropped and whatever holds the name is left
  // alone. Later calls answer the first outcome.
  bool close();

  // Restores the archive at tar_path into output_dir. The archive must be
  // a tar in the ustar, pax or GNU format, plain or under compressions the
  // library decodes in this process (gzip, bzip2, compress, xz, lzma, lzip,
  // lz4, zstd, lzop, as it was built with them); anything else (another
  // format, a compression the library would decode only by starting a
  // program) is refused with a severity-1 line saying what it is, and no
  // other program is ever started (vsm_restore_archive.h). It takes only
  // what a backup writes: the file
  // ".vessomar/dbase/vsmchat.db", the images
  // ".vessomar/chats/<digits>/sent/<image name>" (and ".../received/...",
  // <image name> as for addDirectory), and the folders on their way
  // (".vessomar", ".vessomar/dbase", ".vessomar/chats",
  // ".vessomar/chats/<digits>" and its "sent" and "received"), names taken
  // without "" and "." components. Every entry must moreover have a
  // relative name free of ".." components, be no link, reach its place
  // below output_dir through no symbolic link and meet nothing of the other
  // kind there, fill exactly the size it announces (a sparse file may end
  // in a hole) and keep within its size limit (the database's or an
  // image's, see vsm_restore_entries.h). An archive holding any other
  // entry is refused whole, with a severity-1 line naming the entry, and
  // so is one holding the database twice. A later entry of an image's
  // name takes the place of an earlier one.
  //
  // Of what it takes, a restore places the database and the images the
  // database names, as the program reads its rows (vsm_restore_named.h);
  // every other image is left out, with a severity-2 line "Left out
  // archive entry [<place>]: its database names no such image" for each
  // of the first ten, and one line counting them all when there were
  // more, and the restore goes on. Folder entries make nothing: the
  // folders on the way to what is placed are made with it, and no other.
  // The database is read as soon as it is staged, which is first in every
  // archive a backup writes: images after it that it does not name are
  // read and never written, and those before it are staged until it is
  // read, then dropped. A database naming more than a million images
  // (kVsmMaxRestoredImages), and an archive holding more images than
  // that before its database, are refused.
  //
  // The archive must be whole (read to its end; a tar to its end-of-archive
  // blocks, which a tar cut at an entry's boundary lacks) and hold the
  // database, and the database must open, pass SQLite's integrity check,
  // hold the program's tables and leave their row keys room to grow: a
  // sequence or a row key above 2^62 refuses it (vsm_restore_database.h).
  // Otherwise the restore is refused with a severity-1 line saying why.
  //
  // The files are first written into a staging folder of the data folder,
  // output_dir/.vessomar/.restore-XXXXXX (vsm_restore_staging.h), and
  // moved into place only once the archive's end was reached and every
  // entry and the database were sound: a restore refused before the moves
  // leaves output_dir as it was, the modes of its folders included (a
  // missing output_dir, its missing parents and .vessomar are made for the
  // staging and removed again). Moving replaces files of the same names
  // and leaves everything else as it is. The database moves last: a move
  // stopped half-way (a kill, a move that fails) leaves output_dir's own
  // database, beside some of the archive's images that it does not name.
  // A journal beside the database there (its program runs, or was killed
  // while writing) refuses the restore. A restore killed before its end
  // leaves its staging folder, which the next restore into output_dir or
  // the program's next start there removes. The data folder gets its
  // records folder "temporaries" (vsm_temporaries.h), as a start of the
  // program makes it, so that backups before the first start record their
  // temporaries too.
  //
  // Restored files get mode 0600 and the time of the restore (never a time
  // from the archive); folders made get 0700, and folders below .vessomar/
  // that are there are brought to 0700; no other folder's mode is changed.
  // Run as root, the restore gives what it makes (files, folders, its
  // staging folder) to the owner of output_dir, or of the nearest folder
  // above it that exists. True only when every entry is in place. Nothing
  // outside output_dir but its missing parents (made 0700, kept when the
  // restore succeeds) is created or changed: output_dir is opened once,
  // and every change below it goes through descriptors of folders opened
  // without following a link, so that no folder renamed or swapped for a
  // link by another user while the restore runs leads it elsewhere
  // (vsm_restore_place.h).
  static bool extractBackup(const std::string& tar_path, const std::string& output_dir);

 private:
  // The libarchive writer's output: the archive's next bytes.
  static ssize_t writeArchiveBytes(archive* a, void* self, const void* bytes, size_t length);
  // addFile, or with `image` an image of a walk: a link under the name is
  // refused, and so is a file larger than an image can be.
  bool addSource(const std::string& real_path, const std::string& archive_path, bool image);
  // Makes file_; false (logged) when it cannot be made.
  bool makeFile();
  // Marks the archive spoiled: close() will fail and drop it.
  void spoil(const char* what);
  // Names the finished archive as close() says; false (logged) when it is
  // not in place.
  bool placeArchive();

  archive* archive_ = nullptr;
  std::string tar_filename_;
  std::string records_;  // where the archive's temporary is recorded; "" as VsmNewFile says
  std::unique_ptr<VsmNewFile> file_;  // made at the first write
  uint64_t written_ = 0;
  bool spoiled_ = false;
  bool backed_up_ = false;  // a createBackup answered true
  bool closed_ = false;
  bool close_result_ = false;
};

#endif  // VSM_BACKUP_H_
