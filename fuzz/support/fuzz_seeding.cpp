/*
 * Writes the fuzz targets' starting state through the core's own table methods. vsmSeedFuzzState
 * sets the configuration and the waiting state. seedChat then fills each protected chat with
 * images, key-derivation records, split-key rows and a message row, and returns its encrypted
 * owner points. The second chat's points feed seedForwards, so every forward row holds the same
 * points. seedFiles writes the files folder last.
 */
#include "fuzz_seeding.h"

#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "fuzz_checks.h"
#include "fuzz_io.h"

namespace {

using namespace vsmfuzz;

// Long enough that no received record expires during a run.
constexpr int32_t kAccessMinutes = 60 * 24 * 365;

// Returns the owner's points as the peer's records hold them.
std::string seedChat(SystemInstance& si, const VsmFuzzFixture& f, int chatId) {
  si.setChat(chatId, VSM_CHAT_TYPE_SINGLE, "peer " + std::to_string(chatId));
  si.updateChatProtection(chatId, 1);
  const std::string chat = si.getHomePath() + "chats/" + std::to_string(chatId);
  // A copy, so the fixture stays untouched while the loop rewrites its path. After the loop it
  // holds the received folder, and that is the record the encrypted owner points are built from.
  VsmKdfRecord record = f.record;
  for (const char* side : {"sent", "received"}) {
    const std::string folder = chat + "/" + side + "/";
    si.createPrivateDirectories(folder);
    for (const auto& [image, bytes] : f.images) {
      if (!si.saveImageToFile(folder + image, bytes)) {
        vsmFuzzFail("cannot write %s", (folder + image).c_str());
      }
      // Sent rows name each image's full path; received rows name only its folder.
      if (std::string(side) == "sent") {
        si.insertSentKgmsTB(chatId, image, folder + image);
      } else {
        si.insertReceivedKgmsTB(chatId, image, folder);
      }
    }
    record.path = folder;
  }
  const VsmKdfRecord& r = record;
  // Both tables get the same name, algorithm and key material and differ only in the side folder,
  // e.g. chats/7/sent/ and chats/7/received/.
  si.insertSentKdfsTB(chatId, r.name, chat + "/sent/", r.algo, r.ikm, r.salt, r.info);
  si.insertReceivedKdfsTB(chatId, r.name, chat + "/received/", r.algo, r.ikm, r.salt, r.info);
  const std::string ownerPoints = vsmFuzzEncryptedOwnerPoints(f, record);

  // The sent row keeps the fixture's own owner points, while the received row below holds the
  // encrypted ones that are returned to the caller.
  si.insertSentSplitKeysTB(chatId, f.containerName, f.digest, r.name, f.secret, f.ownerPoints,
                           f.allPoints);
  si.updateSentSplitKeysFileAttributesTB(chatId, f.containerName, true, true, 60);
  // kAccessMinutes is 60 * 24 * 365 = 525600 minutes, so this received row does not expire during
  // a run.
  si.insertReceivedSplitKeysTB(chatId, f.containerName, f.digest, r.name,
                               VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_ACTIVE, 4, ownerPoints, 1, 1,
                               kAccessMinutes);
  // The message id is chatId * 100 (700 and 900), so the two chats' message rows never share an
  // id.
  si.insertMessagesTB(chatId * 100, chatId, chatId, "a protected file", "file",
                      "files/" + f.containerName, f.containerName, 60, 1, 1, 0, "", 1);
  return ownerPoints;
}

// This side in each role of a forward of the fixture's file, once for each
// of the two protected chats.
void seedForwards(SystemInstance& si, const VsmFuzzFixture& f, const std::string& ownerPoints) {
  // The pairs (7, 9) and (9, 7) make each protected chat play each forward role once.
  for (const auto& [chat, other] : {std::pair{kChat, kOtherChat}, std::pair{kOtherChat, kChat}}) {
    const std::string email = "recipient" + std::to_string(chat) + "@example.org";
    si.insertForwardRelayTB(chat, other, "recipient", f.containerName, f.digest,
                            VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_ACTIVE);
    si.insertForwardOwnerTB(chat, email, "recipient", f.containerName, f.digest, f.record.name, 4,
                            ownerPoints, VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_ACTIVE, true, false,
                            60);
    si.insertForwardRecipientTB(other, chat, f.containerName, f.digest, f.record.name,
                                VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_ACTIVE, 4, ownerPoints,
                                kAccessMinutes, true, false);
  }
}

void seedFiles(SystemInstance& si, const VsmFuzzFixture& f, const std::string& folder) {
  const std::string stored = si.removeVsmExtensionIfPresent(f.containerName);
  // mkdir fails when the folder already exists, so this expects a fresh files folder. The link's
  // relative target resolves inside that same folder.
  if (!vsmFuzzWriteFile(folder + "/" + f.plainName, f.plainBytes) ||
      !vsmFuzzWriteFile(folder + "/" + f.containerName, f.containerBytes) ||
      !vsmFuzzWriteFile(folder + "/" + kPlainFile, "A file no chat has seen yet.\n") ||
      !vsmFuzzWriteFile(folder + "/" + kOtherBytesFile, "Not the protected file.\n") ||
      ::symlink(kPlainFile, (folder + "/" + kLinkName).c_str()) != 0 ||
      ::mkdir((folder + "/" + kFolderName).c_str(), 0700) != 0) {
    vsmFuzzFail("cannot write into %s", folder.c_str());
  }
  si.insertFilesTB(kChat, stored, f.digest, folder + "/" + f.plainName,
                   folder + "/" + f.containerName, 1);
}

}  // namespace

void vsmSeedFuzzState(SystemInstance& si, const VsmFuzzFixture& fixture,
                      const std::string& filesFolder) {
  si.setConfig("user_id", "fuzz-user");
  si.setConfig("username", "Fuzz User");
  si.updateVsmStateTB(VSM_STATE_WAITING_FOR_ACTION);
  seedChat(si, fixture, kChat);
  // Only the second chat's owner points are kept, and every forward row carries them.
  const std::string ownerPoints = seedChat(si, fixture, kOtherChat);
  si.setChat(kBlockedChat, VSM_CHAT_TYPE_SINGLE, "blocked peer");
  si.updateChatBlocking(kBlockedChat, 1);
  seedForwards(si, fixture, ownerPoints);
  seedFiles(si, fixture, filesFolder);
}
