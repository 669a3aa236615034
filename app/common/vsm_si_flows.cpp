// Small helpers that the file flows share.
#include <string>

#include "vsm_key_images.h"
#include "vsm_logging.h"
#include "vsm_si.h"

// Checks in order (positive id, chat exists, invite accepted, not blocked) and logs only the first
// failure; the flag changes just the wording of the blocked message.
bool SystemInstance::chatReadyForFiles(int chatId, bool bracketedBlockedMessage) {
  if (chatId <= 0) {
    VSM_LOG(1, "Invalid chat id %d", chatId);
    return false;
  }
  if (!chatExist(chatId)) {
    VSM_LOG(1, "User doesn't exist: %d\n", chatId);
    return false;
  }
  // Both start at zero, so a status the call leaves unset reads as not accepted.
  int ready = 0, blocked = 0;
  getChatStatus(chatId, ready, blocked);
  if (ready == 0) {
    VSM_LOG(1, "Peer %d has not accepted invite yet.", chatId);
    return false;
  }
  if (blocked == 1) {
    if (bracketedBlockedMessage) {
      VSM_LOG(1, "Peer [%d] has blocked me\n", chatId);
    } else {
      VSM_LOG(1, "Peer %d has blocked me", chatId);
    }
    return false;
  }
  return true;
}

VsmKdfRecord SystemInstance::getKdfRecord(int chatId, const std::string& table,
                                          const std::string& kdfName) {
  VsmKdfRecord record;
  // The lookup's status is dropped: a record not found still carries its name, and callers judge
  // it by its fields.
  record.name = kdfName;
  getaKdfsTB(chatId, table, kdfName, record.path, record.algo, record.ikm, record.salt,
             record.info);
  return record;
}

bool SystemInstance::kdfImagesReadable(const VsmKdfRecord& record) {
  // Names are appended to path with no separator added, so path must end in one.
  return !vsmKeyImageDigest(record.path + record.ikm).empty() &&
         !vsmKeyImageDigest(record.path + record.salt).empty();
}

std::string SystemInstance::lastPathComponent(const std::string& path) {
  // Either separator counts: "a/b\\c.txt" gives "c.txt", and a trailing separator gives "".
  const std::size_t separator = path.find_last_of("/\\");
  return separator == std::string::npos ? path : path.substr(separator + 1);
}
