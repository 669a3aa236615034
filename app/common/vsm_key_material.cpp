#include "vsm_key_material.h"

#include <cstdint>
#include <filesystem>
#include <system_error>
#include <vector>

#include "vsm_logging.h"
#include "vsm_nft.h"

namespace {

// A bunch holds 2 to 5 images (the upper bound is excluded).
constexpr int kMinImages = 2;
constexpr int kMaxImagesExcluded = 6;
constexpr int kRecords = 2;
constexpr const char* kImageMime = "image/png";
// Random characters beside the second in the names of images and records.
constexpr int kStampRandomChars = 10;

std::string fileNameOf(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

// What names the images and records of one draw: the second they are drawn
// in and a random part. Names travel: a forward gives one chat's record and
// images to another chat, whose own material may have been drawn in the same
// second, here or on another machine, and must not share a name with it.
std::string drawStamp(const SystemInstance& si) {
  return si.getEpoch() + "-" + si.genUUID(kStampRandomChars);
}

bool stored(int chatId, bool written, const char* what) {
  if (!written) VSM_LOG(1, "Set-up of chat [%d] stopped: %s could not be stored", chatId, what);
  return written;
}

void addImage(SystemInstance& si, VessPDU& pdu, const std::string& path) {
  KgmCollection* image = pdu.add_kgm_collection();
  image->set_kgm_name(fileNameOf(path));
  image->set_mime_type(kImageMime);
  const std::vector<uint8_t> bytes = si.readImageFile(path);
  image->set_data(bytes.data(), bytes.size());
}

KdfCollection* addRecord(VessPDU& pdu, const std::string& name, const std::string& algo,
                         const std::string& ikm, const std::string& salt,
                         const std::string& info) {
  KdfCollection* record = pdu.add_kdf_collection();
  record->set_kdf_name(name);
  record->set_alo(algo);
  record->set_ikm(ikm);
  record->set_salt(salt);
  record->set_info(info);
  return record;
}

}  // namespace

std::string vsm_chat_directory(SystemInstance& si, int chatId, const char* leaf) {
  return si.getHomePath() + "chats/" + std::to_string(chatId) + "/" + leaf + "/";
}

bool vsm_make_chat_directory(SystemInstance& si, const std::string& dir) {
  std::error_code ec;
  const bool existed = std::filesystem::is_directory(dir, ec);
  if (!existed && !si.createPrivateDirectories(dir)) {
    VSM_LOG(1, "Unable to create %s", dir.c_str());
    return false;
  }
  if (existed) {
    VSM_LOG(4, "Directories already exist %s", dir.c_str());
  } else {
    VSM_LOG(4, "Directories created %s", dir.c_str());
  }
  return true;
}

bool vsm_draw_key_material(SystemInstance& si, int chatId, const std::string& name,
                           VessPDU& pdu) {
  const std::string dir = vsm_chat_directory(si, chatId, "sent");
  const std::string stamp = drawStamp(si);
  VsmNFT nft;
  std::string bunch;
  nft.createNftBunch(bunch, dir + stamp, kMinImages, kMaxImagesExcluded);
  std::vector<std::string> paths;
  si.splitString(paths, bunch, ";");
  // Fewer images leave no range to pick the records' images from.
  if (paths.size() < static_cast<size_t>(kMinImages)) {
    VSM_LOG(1, "Only %zu key-generation images drawn for chat [%d]", paths.size(), chatId);
    return false;
  }
  for (const std::string& path : paths) {
    if (!stored(chatId, si.insertSentKgmsTB(chatId, fileNameOf(path), path) == VSM_SUCCESS,
                "an image's row")) {
      return false;
    }
  }

  const uint32_t last = static_cast<uint32_t>(paths.size() - 1);
  const std::vector<uint32_t> ikms = nft.pickNftsFromRange(1, last, kRecords);
  const std::vector<uint32_t> salts = nft.pickNftsFromRange(1, last, kRecords);
  if (ikms.size() != kRecords || salts.size() != kRecords) {
    VSM_LOG(1, "Unable to pick key-generation images for chat [%d]", chatId);
    return false;
  }

  for (const std::string& path : paths) addImage(si, pdu, path);
  for (int n = 1; n <= kRecords; ++n) {
    const KdfCollection* record =
        addRecord(pdu, "kdf_" + stamp + "_" + std::to_string(n),
                  "Vess_HKDF_" + name + "_" + si.getEpoch(), fileNameOf(paths[ikms[n - 1]]),
                  fileNameOf(paths[salts[n - 1]]), "Vess_FooBar_" + name + "_" + si.getEpoch());
    if (!stored(chatId,
                si.insertSentKdfsTB(chatId, record->kdf_name(), dir, record->alo(),
                                    record->ikm(), record->salt(),
                                    record->info()) == VSM_SUCCESS,
                "a key-derivation record")) {
      return false;
    }
  }
  return true;
}

void vsm_add_sent_key_material(SystemInstance& si, int chatId, VessPDU& pdu) {
  std::vector<std::string> paths;
  si.getKgmsForPeerTB(chatId, paths);
  for (const std::string& path : paths) addImage(si, pdu, path);

  std::vector<std::string> names, algos, ikms, salts, infos;
  si.getKdfsForPeerTB(chatId, names, algos, ikms, salts, infos);
  for (size_t i = 0; i < names.size(); ++i) {
    addRecord(pdu, names[i], algos[i], ikms[i], salts[i], infos[i]);
  }
}

bool vsm_store_received_key_material(SystemInstance& si, int chatId, const std::string& dir,
                                     const VessPDU& pdu) {
  for (const KgmCollection& image : pdu.kgm_collection()) {
    if (!stored(chatId, si.saveImageToFile(dir + image.kgm_name(), image.data()),
                "a received image") ||
        !stored(chatId, si.insertReceivedKgmsTB(chatId, image.kgm_name(), dir) == VSM_SUCCESS,
                "a received image's row")) {
      return false;
    }
  }
  for (const KdfCollection& record : pdu.kdf_collection()) {
    if (!stored(chatId,
                si.insertReceivedKdfsTB(chatId, record.kdf_name(), dir, record.alo(),
                                        record.ikm(), record.salt(),
                                        record.info()) == VSM_SUCCESS,
                "a received key-derivation record")) {
      return false;
    }
  }
  return true;
}
