// The names of the data folder and what a backup archive holds, stated
// once for the program's start, the backup, the restore and the fuzzer.
//
// The program keeps its state in the data folder ".vessomar" of its
// working folder:
//   .vessomar/dbase/vsmchat.db                       the state database
//   .vessomar/chats/<chat id>/sent/<image name>      images drawn here
//   .vessomar/chats/<chat id>/received/<image name>  images a peer sent
// (vsm_image_names.h holds the rule for <chat id> and <image name>). A
// backup archive holds exactly these files, under these names relative to
// the working folder, and may name the folders on their way.
#ifndef VSM_BACKUP_ENTRIES_H_
#define VSM_BACKUP_ENTRIES_H_

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

inline constexpr char kVsmDataFolderName[] = ".vessomar";
inline constexpr char kVsmDatabaseFolderName[] = "dbase";
inline constexpr char kVsmDatabaseFileName[] = "vsmchat.db";
inline constexpr char kVsmChatsFolderName[] = "chats";
inline constexpr char kVsmSentFolderName[] = "sent";
inline constexpr char kVsmReceivedFolderName[] = "received";

// The names joined by "/", at compile time; data() is the text, ended by a
// NUL.
template <std::size_t... N>
constexpr std::array<char, (N + ...)> vsmJoinedNames(const char (&... names)[N]) {
  std::array<char, (N + ...)> joined{};
  std::size_t at = 0;
  for (const std::string_view name : {std::string_view(names, N - 1)...}) {
    for (const char c : name) joined[at++] = c;
    joined[at++] = '/';
  }
  joined[at - 1] = '\0';
  return joined;
}

// The entry of the database: ".vessomar/dbase/vsmchat.db".
inline constexpr auto kVsmDatabaseEntryName =
    vsmJoinedNames(kVsmDataFolderName, kVsmDatabaseFolderName, kVsmDatabaseFileName);
inline constexpr const char* kVsmDatabaseEntry = kVsmDatabaseEntryName.data();

// The entry of the chats' folder, which the images' entries begin with:
// ".vessomar/chats".
inline constexpr auto kVsmChatsEntryName = vsmJoinedNames(kVsmDataFolderName, kVsmChatsFolderName);
inline constexpr const char* kVsmChatsEntry = kVsmChatsEntryName.data();

// What a backup holds at a place.
enum class VsmBackupEntry {
  kNone,      // nothing: no backup writes an entry there
  kFolder,    // a folder on the way to the database or an image
  kDatabase,  // the database
  kImage,     // an image
};

// What a backup holds at the place `parts`, the components of an entry's
// name (no "", "." or ".." among them). No component at all is the folder
// a backup is restored into, which counts as a folder on the way: a tar of
// a restored folder's content names it "./".
VsmBackupEntry vsmBackupEntryAt(const std::vector<std::string>& parts);

// Whether a backup writes an entry of this kind at the place `parts`: a
// folder on the way when `folder`, else the database or an image.
bool vsmIsBackupEntry(const std::vector<std::string>& parts, bool folder);

#endif  // VSM_BACKUP_ENTRIES_H_
