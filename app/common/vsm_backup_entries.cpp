/*
 * Classifies an entry by walking its path components down the data folder's layout one level at a
 * time. Everything below the chats' folder goes to vsmChatsPlace, and vsmIsBackupEntry then
 * matches the result against the entry's kind.
 */
#include "vsm_backup_entries.h"

#include "vsm_image_names.h"

VsmBackupEntry vsmBackupEntryAt(const std::vector<std::string>& parts) {
  const std::size_t depth = parts.size();
  if (depth == 0) return VsmBackupEntry::kFolder;
  if (parts[0] != kVsmDataFolderName) return VsmBackupEntry::kNone;
  if (depth == 1) return VsmBackupEntry::kFolder;
  if (parts[1] == kVsmDatabaseFolderName) {
    if (depth == 2) return VsmBackupEntry::kFolder;
    // Only a file directly in dbase counts. For example, [".vessomar","dbase","vsmchat.db"] is the
    // database, while a fourth component or any other name is nothing.
    return depth == 3 && parts[2] == kVsmDatabaseFileName ? VsmBackupEntry::kDatabase
                                                          : VsmBackupEntry::kNone;
  }
  if (parts[1] != kVsmChatsFolderName) return VsmBackupEntry::kNone;
  switch (vsmChatsPlace({parts.begin() + 2, parts.end()})) {
    case VsmChatsPlace::kFolder:
      return VsmBackupEntry::kFolder;
    case VsmChatsPlace::kImage:
      return VsmBackupEntry::kImage;
    case VsmChatsPlace::kNone:
      break;
  }
  return VsmBackupEntry::kNone;
}

bool vsmIsBackupEntry(const std::vector<std::string>& parts, bool folder) {
  const VsmBackupEntry entry = vsmBackupEntryAt(parts);
  return folder ? entry == VsmBackupEntry::kFolder
                : entry == VsmBackupEntry::kDatabase || entry == VsmBackupEntry::kImage;
}
