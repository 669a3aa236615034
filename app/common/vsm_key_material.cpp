#include "vsm_key_material.h"

#include <cstdint>
#include <filesystem>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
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

// How the line of a failed write begins: with the flow it stops.
const char* flowStopped(VsmMaterialFlow flow) {
  switch (flow) {
    case VsmMaterialFlow::kGroupSetup:
      return "Group set-up of chat";
    case VsmMaterialFlow::kForward:
      return "Forward on chat";
    case VsmMaterialFlow::kPeerSetup:
      break;
  }
  return "Set-up of chat";
}

bool stored(int chatId, VsmMaterialFlow flow, bool written, const char* what) {
  if (!written) {
    VSM_LOG(1, "%s [%d] stopped: %s could not be stored", flowStopped(flow), chatId, what);
  }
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

// What the chat holds of received material, read once for a whole
// message: per-record lookups would cost a scan of the table each.
struct HeldMaterial {
  std::unordered_set<std::string> imageRows;               // names with a row for the folder
  std::unordered_map<std::string, VsmKdfRecord> records;  // by name, the first row of each
};

bool readHeld(SystemInstance& si, int chatId, const std::string& dir, HeldMaterial& held) {
  std::vector<std::string> names;
  std::vector<VsmKdfRecord> records;
  if (si.getReceivedKgmNamesTB(chatId, dir, names) != VSM_SUCCESS ||
      si.getReceivedKdfsForPeerTB(chatId, records) != VSM_SUCCESS) {
    VSM_LOG(1, "Material of chat [%d] not stored: what it holds could not be read", chatId);
    return false;
  }
  held.imageRows.insert(names.begin(), names.end());
  for (const VsmKdfRecord& record : records) held.records.try_emplace(record.name, record);
  return true;
}

// Whether the folder holds, under the image's name, nothing, the same bytes
// or something else (other bytes, or anything but a regular file).
enum class OnDisk { kNothing, kSame, kOther };

OnDisk imageOnDisk(const SystemInstance& si, const std::string& path, const std::string& bytes) {
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::symlink_status(path, ec);
  if (!std::filesystem::exists(status)) return OnDisk::kNothing;
  if (!std::filesystem::is_regular_file(status)) return OnDisk::kOther;
  const std::vector<uint8_t> held = si.readImageFile(path);
  return std::string(held.begin(), held.end()) == bytes ? OnDisk::kSame : OnDisk::kOther;
}

bool sameRecord(const VsmKdfRecord& held, const std::string& dir, const KdfCollection& record) {
  return held.path == dir && held.algo == record.alo() && held.ikm == record.ikm() &&
         held.salt == record.salt() && held.info == record.info();
}

// What storing a message adds to what the chat holds.
struct Additions {
  std::vector<const KgmCollection*> files;
  std::vector<const KgmCollection*> imageRows;
  std::vector<const KdfCollection*> records;
};

// Sorts the message's images and records into what is held already and
// what is to be added; false, after the log line, when one would replace
// held material with other content.
bool planAdditions(const SystemInstance& si, int chatId, const std::string& dir,
                   const VessPDU& pdu, HeldMaterial& held, Additions& additions) {
  std::unordered_map<std::string, const std::string*> images;  // the message's, by name
  for (const KgmCollection& image : pdu.kgm_collection()) {
    // A name the message repeats is judged against its first image.
    const auto [named, first] = images.try_emplace(image.kgm_name(), &image.data());
    OnDisk onDisk = OnDisk::kSame;
    if (first) {
      onDisk = imageOnDisk(si, dir + image.kgm_name(), image.data());
    } else if (*named->second != image.data()) {
      onDisk = OnDisk::kOther;
    }
    if (onDisk == OnDisk::kOther) {
      VSM_LOG(1, "Key-material message from Peer [%d] refused: image [%s] is stored with other "
              "content", chatId, image.kgm_name().c_str());
      return false;
    }
    if (!first) continue;
    if (onDisk == OnDisk::kNothing) additions.files.push_back(&image);
    if (held.imageRows.insert(image.kgm_name()).second) additions.imageRows.push_back(&image);
  }
  for (const KdfCollection& record : pdu.kdf_collection()) {
    const auto [named, added] = held.records.try_emplace(
        record.kdf_name(), VsmKdfRecord{record.kdf_name(), dir, record.alo(), record.ikm(),
                                        record.salt(), record.info()});
    if (added) {
      additions.records.push_back(&record);
    } else if (!sameRecord(named->second, dir, record)) {
      VSM_LOG(1, "Key-material message from Peer [%d] refused: record [%s] is stored with other "
              "values", chatId, record.kdf_name().c_str());
      return false;
    }
  }
  return true;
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

bool vsm_draw_key_material(SystemInstance& si, int chatId, VsmMaterialFlow flow,
                           const std::string& name, VessPDU& pdu) {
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
    if (!stored(chatId, flow, si.insertSentKgmsTB(chatId, fileNameOf(path), path) == VSM_SUCCESS,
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
    if (!stored(chatId, flow,
                si.insertSentKdfsTB(chatId, record->kdf_name(), dir, record->alo(),
                                    record->ikm(), record->salt(),
                                    record->info()) == VSM_SUCCESS,
                "a key-derivation record")) {
      return false;
    }
  }
  return true;
}

void vsm_drop_unsent_key_material(SystemInstance& si, int chatId) {
  si.deleteSentKgmsToPeerTB(chatId);
  si.deleteSentKdfsToPeerTB(chatId);
  const std::string dir = vsm_chat_directory(si, chatId, "sent");
  std::error_code ec;
  if (std::filesystem::exists(dir, ec)) si.deleteDirectoryRecursively(dir);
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

bool vsm_store_received_key_material(SystemInstance& si, int chatId, VsmMaterialFlow flow,
                                     const std::string& dir, const VessPDU& pdu) {
  HeldMaterial held;
  Additions additions;
  if (!readHeld(si, chatId, dir, held) || !planAdditions(si, chatId, dir, pdu, held, additions)) {
    return false;
  }
  for (const KgmCollection* image : additions.files) {
    if (!stored(chatId, flow, si.saveImageToFile(dir + image->kgm_name(), image->data()),
                "a received image")) {
      return false;
    }
  }
  for (const KgmCollection* image : additions.imageRows) {
    if (!stored(chatId, flow,
                si.insertReceivedKgmsTB(chatId, image->kgm_name(), dir) == VSM_SUCCESS,
                "a received image's row")) {
      return false;
    }
  }
  for (const KdfCollection* record : additions.records) {
    if (!stored(chatId, flow,
                si.insertReceivedKdfsTB(chatId, record->kdf_name(), dir, record->alo(),
                                        record->ikm(), record->salt(),
                                        record->info()) == VSM_SUCCESS,
                "a received key-derivation record")) {
      return false;
    }
  }
  return true;
}
