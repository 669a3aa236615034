#include "vsm_restore_named.h"

#include <sqlite3.h>

#include "vsm_backup_entries.h"
#include "vsm_key_images.h"
#include "vsm_logging.h"
#include "vsm_restore_entries.h"
#include "vsm_sqlite_handles.h"
#include "vsm_staged_database.h"

namespace {

// Each row naming an image: a path, rebased as the program rebases it,
// and what follows it ("" where the path is the image's own).
constexpr const char* kNamingRows =
    "SELECT kgm_path, '' FROM SentKgms "
    "UNION ALL SELECT kgm_path, kgm_name FROM ReceivedKgms "
    "UNION ALL SELECT kgm_path, ikm FROM SentKdfs "
    "UNION ALL SELECT kgm_path, salt FROM SentKdfs "
    "UNION ALL SELECT kgm_path, ikm FROM ReceivedKdfs "
    "UNION ALL SELECT kgm_path, salt FROM ReceivedKdfs;";

// A column as the program's statements read it: NULL as "", a text up to
// its first zero byte.
std::string columnText(sqlite3_stmt* statement, int column) {
  const unsigned char* text = sqlite3_column_text(statement, column);
  return text != nullptr ? reinterpret_cast<const char*>(text) : "";
}

// The place below a target of the image a row names, as an archive entry
// of it has it; "" when the row names none a restore could place.
std::string namedPlace(const std::string& path, const std::string& name) {
  // Places are relative to the data folder: any will do.
  static const std::string home = std::string("/") + kVsmDataFolderName + "/";
  const std::string below = vsmKeyImagePlace(home, vsmRebaseImagePath(home, path) + name);
  if (below.empty()) return "";
  std::string place = std::string(kVsmDataFolderName) + "/" + below;
  return vsmBackupEntryAt(vsmEntryNameParts(place)) == VsmBackupEntry::kImage ? place : "";
}

}  // namespace

std::string VsmNamedImages::read(int folder, const std::string& name) {
  std::string fault;
  const VsmSqliteHandle db = vsmOpenStagedDatabase(folder, name, fault);
  if (!db) return "cannot be read: " + fault;
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db.get(), kNamingRows, -1, &raw, nullptr);
  const VsmSqliteStatement rows(raw);
  if (rc == SQLITE_OK) rc = sqlite3_step(rows.get());
  for (; rc == SQLITE_ROW; rc = sqlite3_step(rows.get())) {
    const std::string place = namedPlace(columnText(rows.get(), 0), columnText(rows.get(), 1));
    if (place.empty() || !places_.insert(place).second) continue;
    if (places_.size() > kVsmMaxRestoredImages) {
      return "names more than " + std::to_string(kVsmMaxRestoredImages) + " images";
    }
  }
  if (rc != SQLITE_DONE) return std::string("cannot be read: ") + sqlite3_errmsg(db.get());
  read_ = true;
  return "";
}

bool VsmNamedImages::places(const std::string& place) {
  if (!read_ || places_.count(place) != 0) return true;
  if (++left_out_ <= kVsmLoggedLeftOut) {
    VSM_LOG(2, "Left out archive entry [%s]: its database names no such image", place.c_str());
  }
  return false;
}

void VsmNamedImages::report() const {
  if (left_out_ > kVsmLoggedLeftOut) {
    VSM_LOG(2, "Left out %zu archive entries in all: images its database does not name",
            left_out_);
  }
}
