// Protecting a file: one container (a serialized Blob) beside the input,
// under a fresh secret whose points 1 to 4 stay with the owner.
//
// The input is mapped and read in place: one thread digests it while a
// second encrypts it straight into the container being made, so a protect
// takes about the time of the digest alone, and a container of any size
// costs no memory beyond the mapped files. The key is therefore chosen before
// the digest tells whether the file is a duplicate; a duplicate drops it
// unused. An input that changes while it is read is refused, so the digest
// and the ciphertext are of the same bytes. The container is named only once
// it is complete and its rows are written, so a protect that ends half-way
// leaves no container, and at most rows that the next protect of the file
// recovers from (ContainerRows); the input is removed, when asked, only
// after the container that is answered is on disk.
#include <sodium.h>
#include <sys/stat.h>

#include <climits>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <utility>

#include "VessomarBlob.pb.h"
#include "vsm_container.h"
#include "vsm_crypto.h"
#include "vsm_file_input.h"
#include "vsm_file_names.h"
#include "vsm_file_output.h"
#include "vsm_key_material.h"
#include "vsm_logging.h"
#include "vsm_run_beside.h"
#include "vsm_si.h"
#include "vsm_si_encrypt.h"
#include "vsm_splitkeys.h"

namespace {

constexpr char kContainerExtension[] = ".vsm";
constexpr std::size_t kContainerExtensionLength = sizeof(kContainerExtension) - 1;

struct ContainerNames {
  std::string inputPath;      // what is protected
  std::string newFileName;    // the name an opened copy will bear
  std::string openedPath;     // beside the input, under newFileName
  std::string containerName;  // newFileName + ".vsm"
  std::string containerPath;  // beside the input
};

ContainerNames makeNames(const SystemInstance& si, int chatId, const std::string& fPath,
                         const std::string& inFile) {
  // Directory parts of the file name take no part in the new name, which
  // must stay a plain file name for the open to accept it. The container's
  // name adds ".vsm" to it and must fit in a file name too: a long stem is
  // cut short.
  const std::filesystem::path name(SystemInstance::lastPathComponent(inFile));
  ContainerNames names;
  names.inputPath = fPath + "/" + inFile;
  const std::string tail =
      "_c" + std::to_string(chatId) + si.genUUID(5) + name.extension().string();
  const std::string container = vsmFitFileName(name.stem().string(), tail + kContainerExtension);
  if (!container.empty()) {
    names.newFileName = container.substr(0, container.size() - kContainerExtensionLength);
  }
  names.openedPath = fPath + "/" + names.newFileName;
  names.containerName = names.newFileName + kContainerExtension;
  names.containerPath = fPath + "/" + names.containerName;
  return names;
}

// The key a new container of the chat would be protected under: one of the
// chat's records and a fresh secret. Failures are reported only when a new
// container is to be made (see usable), as a duplicate needs no key.
struct FileKeyChoice {
  enum class State { kNoRecord, kImagesUnreadable, kNoSecret, kReady };
  State state = State::kNoRecord;
  VsmKdfRecord record;
  uint64_t secret = 0;

  FileKeyChoice() = default;
  FileKeyChoice(const FileKeyChoice&) = delete;
  FileKeyChoice& operator=(const FileKeyChoice&) = delete;
  ~FileKeyChoice() { sodium_memzero(&secret, sizeof(secret)); }

  bool ready() const { return state == State::kReady; }

  // Whether the key can protect a new container; logs why not.
  bool usable(int chatId, const ContainerNames& names) const {
    switch (state) {
      case State::kNoRecord:
        VSM_LOG(1, "No key derivation record for peer %d", chatId);
        return false;
      case State::kImagesUnreadable:
        VSM_LOG(1, "Key generation images of %s cannot be read", record.name.c_str());
        return false;
      case State::kNoSecret:
        VSM_LOG(1, "No secret could be drawn for %s", names.inputPath.c_str());
        return false;
      case State::kReady:
        return true;
    }
    return false;
  }
};

void chooseFileKey(SystemInstance& si, int chatId, FileKeyChoice& choice) {
  VsmKdfRecord& record = choice.record;
  if (si.getRandomKdfsTB(chatId, record.name, record.path, record.algo, record.ikm, record.salt,
                         record.info) != VSM_SUCCESS) {
    choice.state = FileKeyChoice::State::kNoRecord;
  } else if (!SystemInstance::kdfImagesReadable(record)) {
    choice.state = FileKeyChoice::State::kImagesUnreadable;
  } else if ((choice.secret = VsmSplitKeys().generateRandomTopSecret()) == 0) {
    choice.state = FileKeyChoice::State::kNoSecret;
  } else {
    choice.state = FileKeyChoice::State::kReady;
  }
}

// A container being made: its mapped file holds, after the room its head
// takes, the input's ciphertext when the key was ready.
struct Draft {
  VsmFd input;
  struct stat inputState = {};  // when it was opened
  VsmNewFile file;
  std::string head;     // the bytes before the ciphertext
  uint64_t length = 0;  // of the input
  std::string digest;   // of the bytes encrypted
};

bool sameFileState(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

bool openInput(const std::string& inputPath, Draft& draft) {
  draft.input = vsmOpenRegularFile(inputPath, draft.inputState);
  if (!draft.input.valid()) {
    VSM_LOG(1, "Cannot read the file to protect: %s", inputPath.c_str());
    return false;
  }
  draft.length = static_cast<uint64_t>(draft.inputState.st_size);
  draft.head = vsmPayloadHead(draft.length + VsmCrypto::tagBytes);
  // The protocol buffer library reads no container of 2 GiB or more.
  if (draft.head.size() + draft.length + VsmCrypto::tagBytes > static_cast<uint64_t>(INT_MAX)) {
    VSM_LOG(1, "File %s is too large to protect", inputPath.c_str());
    return false;
  }
  return true;
}

// Digests the opened input on this thread while, with a ready key, a second
// thread encrypts it into the draft, both reading the mapped input's bytes.
// The two reads see the same bytes unless a writer is at work, which the
// file's state shows, nearly always; a writer through a shared mapping whose
// pages are already dirty changes no state at all. So when the input is to
// be removed (`snapshot`), its bytes are first copied into the draft, which
// no one else can write, and the digest and the ciphertext both come from
// that copy: a container that does not hold what its digest says would be
// the only copy of the file left.
bool readInput(const std::string& inputPath, const std::string& folder,
               const FileKeyChoice& key, bool snapshot, Draft& draft) {
  const uint64_t size = draft.head.size() + draft.length + VsmCrypto::tagBytes;
  VsmMappedFile input;
  if (!input.map(draft.input.get(), draft.length) || !draft.file.create(folder) ||
      !draft.file.map(size)) {
    VSM_LOG(1, "Cannot read the file to protect: %s", inputPath.c_str());
    return false;
  }
  const std::size_t length = static_cast<std::size_t>(draft.length);
  VsmDigest digest;
  auto digestInput = [&] {
    if (length > 0) digest.update(input.data(), length);
  };
  bool digested = false;
  bool encrypted = !key.ready();
  if (key.ready() && snapshot) {
    unsigned char* copy = draft.file.data() + draft.head.size();
    auto copyInput = [&] {
      if (length > 0) std::memcpy(copy, input.data(), length);
    };
    digested = encrypted = vsmReadGuarded(input, copyInput);
    if (digested) {
      if (length > 0) digest.update(copy, length);
      VsmKeyNonce fileKey = deriveFileKey(key.record, key.secret);
      VsmCrypto().encryptInPlace(copy, length, fileKey.key, fileKey.nonce);
    }
  } else if (key.ready()) {
    VsmKeyNonce fileKey = deriveFileKey(key.record, key.secret);
    unsigned char* out = draft.file.data() + draft.head.size();
    auto encryptInput = [&] {
      VsmCrypto().encryptInto(out, input.data(), length, fileKey.key, fileKey.nonce);
    };
    vsmRunBeside([&] { digested = vsmReadGuarded(input, digestInput); },
                 [&] { encrypted = vsmReadGuarded(input, encryptInput); });
  } else {
    digested = vsmReadGuarded(input, digestInput);
  }
  if (!digested || !encrypted) {
    VSM_LOG(1, "File %s was cut short while it was read; not protected", inputPath.c_str());
    return false;
  }
  // Bytes read while a writer was at work mix two versions of the file, and
  // the digest and the ciphertext may hold different ones; the input might
  // be removed after them.
  struct stat after;
  if (::fstat(draft.input.get(), &after) != 0 || !sameFileState(draft.inputState, after)) {
    VSM_LOG(1, "File %s changed while it was read; not protected", inputPath.c_str());
    return false;
  }
  draft.digest = digest.finalHex();
  return true;
}

// Whether the container recorded for a duplicate can still be answered: it
// exists and parses with the file's digest. With `durable` it is flushed to
// disk as well, since the input is about to go.
bool recordedContainerHolds(const std::string& path, const std::string& digest, bool durable) {
  return vsmContainerHoldsFile(path, digest) && (!durable || vsmFlushToDisk(path));
}

// The key and points a container is made under.
struct ContainerKey {
  VsmKdfRecord record;
  uint64_t secret = 0;
  std::string ownerPoints;  // x 1..4, kept by the owner
  std::string peerPoints;   // x 5..8, carried by the container
  std::string allPoints;

  ContainerKey() = default;
  ContainerKey(const ContainerKey&) = delete;
  ContainerKey& operator=(const ContainerKey&) = delete;
  ~ContainerKey() { sodium_memzero(&secret, sizeof(secret)); }
};

// The drawn key, its secret split into fresh points.
void splitDrawnKey(const FileKeyChoice& drawn, ContainerKey& key) {
  key.record = drawn.record;
  key.secret = drawn.secret;
  VsmSplitKeys splitKeys;
  SplitShares xs, ys;
  splitKeys.getPeerSplitKeysShares(key.secret, xs, ys);
  key.ownerPoints = splitKeys.makeSplitPointsText(xs, ys, 0, VSM_SPLIT_THRESHOLD);
  key.peerPoints = splitKeys.makeSplitPointsText(xs, ys, VSM_SPLIT_THRESHOLD, VSM_SPLIT_THRESHOLD);
  key.allPoints = splitKeys.makeSplitPointsText(xs, ys, 0, VSM_SPLIT_POINTS);
}

enum class EarlierKey { kNone, kTaken, kUnusable, kUnreadable };

// A file protected anew keeps the key of the first SentSplitKeys row of its
// digest: the row of a container that is gone, or one a protect left when it
// was killed before it named its container. The protocol names a file by its
// digest alone: the owner answers renewals and relayed requests from the
// first row of the digest, and the peer finds the points of every container
// of the file under the digest. Under a second secret the new container
// would never open at the peer; under the same one, any answer opens both.
// The same bytes under the same key and nonce give the same ciphertext, so
// nothing new is revealed. The key is taken only while it is sound: its
// points rebuild its secret, and its record is one drawn for this chat whose
// images can be read.
EarlierKey takeEarlierKey(SystemInstance& si, int chatId, const std::string& digest,
                          ContainerKey& key) {
  std::string kdfName;
  const vsm_status_t found = si.getSentSplitKeysForFilehashTB(chatId, digest, kdfName, key.secret,
                                                              key.ownerPoints, key.allPoints);
  if (found == VSM_NATIVE_DB_ZERO_ROW_FOUND) return EarlierKey::kNone;
  if (found != VSM_SUCCESS) {
    VSM_LOG(1, "Split keys of file %s for peer %d unreadable (%d); not protected", digest.c_str(),
            chatId, found);
    return EarlierKey::kUnreadable;
  }
  key.record = si.getKdfRecord(chatId, "SentKdfs", kdfName);
  if (key.allPoints.size() > key.ownerPoints.size() &&
      key.allPoints.compare(0, key.ownerPoints.size(), key.ownerPoints) == 0) {
    key.peerPoints = key.allPoints.substr(key.ownerPoints.size());
  }
  uint64_t rebuilt = 0;
  const bool sound = !key.peerPoints.empty() &&
                     vsmRebuildSecret(key.ownerPoints, key.peerPoints, VSM_SPLIT_THRESHOLD,
                                      rebuilt) &&
                     rebuilt == key.secret &&
                     key.record.path == vsm_chat_directory(si, chatId, "sent") &&
                     SystemInstance::kdfImagesReadable(key.record);
  sodium_memzero(&rebuilt, sizeof(rebuilt));
  if (!sound) {
    VSM_LOG(2, "Key of the earlier container of file %s unusable; a new one protects it",
            digest.c_str());
    return EarlierKey::kUnusable;
  }
  return EarlierKey::kTaken;
}

// Turns the draft's ciphertext, made under the drawn key, into the
// ciphertext of the same bytes under `key`.
bool rekeyDraft(Draft& draft, const FileKeyChoice& drawn, const ContainerKey& key) {
  unsigned char* data = draft.file.data() + draft.head.size();
  const std::size_t length = static_cast<std::size_t>(draft.length);
  VsmCrypto crypto;
  {
    VsmKeyNonce from = deriveFileKey(drawn.record, drawn.secret);
    if (!crypto.decryptInPlace(data, length + VsmCrypto::tagBytes, from.key, from.nonce)) {
      return false;
    }
  }
  VsmKeyNonce to = deriveFileKey(key.record, key.secret);
  crypto.encryptInPlace(data, length, to.key, to.nonce);
  return true;
}

// Writes the head and every field after the ciphertext (already in place),
// serialized as the whole Blob would have them, and ends the writing.
bool finishDraft(Draft& draft, const ContainerNames& names, const ContainerKey& key,
                 bool durable) {
  const VsmKdfRecord& record = key.record;
  std::memcpy(draft.file.data(), draft.head.data(), draft.head.size());
  Blob fields;
  fields.mutable_hash()->set_data(draft.digest);
  fields.add_kgms(record.ikm);
  fields.add_kdfs(record.name);
  VsmKeyNonce metadataKey = deriveMetadataKey(record);
  VsmCrypto().encryptData(key.peerPoints, ENCRYPT_SPLITKEYS_PTS, fields.mutable_splitkeyspts(),
                          metadataKey.key, metadataKey.nonce);
  fields.set_filename(names.newFileName);
  std::string tail;
  const uint64_t ciphertextEnd = draft.head.size() + draft.length + VsmCrypto::tagBytes;
  if (!fields.SerializeToString(&tail) ||
      ciphertextEnd + tail.size() > static_cast<uint64_t>(INT_MAX)) {
    VSM_LOG(1, "Failed to serialize blob.");
    return false;
  }
  if (!draft.file.writeAt(ciphertextEnd, tail) ||
      !draft.file.finish(ciphertextEnd + tail.size(), durable)) {
    VSM_LOG(1, "Failed to write container %s", names.containerPath.c_str());
    return false;
  }
  VSM_LOG(4, "Blob serialized successfully!");
  return true;
}

std::function<void(const std::string&)>& protectStepHook() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

void protectStep(const ContainerNames& names) {
  if (protectStepHook()) protectStepHook()(names.containerPath);
}

// The rows of one container, written before it is named. Each table method
// commits by itself (the connection is shared with the event-loop thread),
// so the order is what keeps every moment sound: whenever a kill comes,
// either no container bears the name, or it bears it with its rows in place,
// its SentSplitKeys row (by which the owner opens it) being the first of its
// digest (the one the peer's answers and the owner's answers to relayed
// requests take) or under the same key as the rows before it, and its Files
// row the one the duplicate check finds. Rows of a container that was never
// named are what a container that is gone leaves as well, and the next
// protect of the file recovers from them: a Files row sends it down the road
// of a lost container, and the first SentSplitKeys row hands on its key
// (takeEarlierKey) whether a Files row is left or not.
class ContainerRows {
 public:
  ContainerRows(SystemInstance& si, int chatId, const ContainerNames& names,
                const std::string& digest)
      : si_(si), chatId_(chatId), names_(names), digest_(digest) {}

  // Writes them; false, logged, when one cannot be. Earlier rows of the
  // digest go first when their key is not this one (`dropEarlier`), as none
  // of them may be found before this container's once it is named; the
  // Files rows of a container that is gone (`replacing`) go before this
  // one's is added, which must be the one its digest finds.
  bool record(const ContainerKey& key, bool dropEarlier, bool replacing) {
    splitKeys_ = step(si_.insertSentSplitKeysTB(chatId_, names_.containerName, digest_,
                                                key.record.name, key.secret, key.ownerPoints,
                                                key.allPoints));
    if (!splitKeys_) {
      VSM_LOG(1, "Split keys of %s not recorded; not protected", names_.containerPath.c_str());
      return false;
    }
    if (dropEarlier && !step(si_.deleteOtherSentSplitKeysForFileTB(chatId_, digest_,
                                                                  names_.containerName))) {
      return false;
    }
    if (replacing && !step(si_.deleteFileFormFileTB(chatId_, digest_))) return false;
    // Another file's row that holds the name keeps it, and nothing is added.
    std::string recorded;
    if (!step(si_.insertFilesTB(chatId_, names_.newFileName, digest_, names_.openedPath,
                                names_.containerPath, 1)) ||
        si_.getFileTB(chatId_, digest_, recorded) != VSM_SUCCESS ||
        recorded != names_.containerPath) {
      VSM_LOG(1, "File %s not recorded; not protected", names_.containerPath.c_str());
      return false;
    }
    file_ = true;
    return true;
  }

  // Removes what record() wrote, for a container that was not named. The
  // Files rows of the digest are this one alone: record() found it first,
  // and it is the newest.
  void takeBack() {
    if (file_) step(si_.deleteFileFormFileTB(chatId_, digest_));
    if (splitKeys_) {
      step(si_.deleteNamedSentSplitKeysForFileTB(chatId_, digest_, names_.containerName));
    }
  }

 private:
  bool step(vsm_status_t status) {
    protectStep(names_);
    return status == VSM_SUCCESS;
  }

  SystemInstance& si_;
  const int chatId_;
  const ContainerNames& names_;
  const std::string& digest_;
  bool splitKeys_ = false;
  bool file_ = false;
};

// Removes the chat's rows of the digest other than those of the container
// answered. The container is complete and named by then, and the rows left
// hold its key, so a failure does not undo the protect: it is logged, and
// the next protect of the file (the duplicate check) tries again.
void dropEarlierRows(SystemInstance& si, int chatId, const std::string& digest,
                     const std::string& containerName) {
  if (si.deleteOtherSentSplitKeysForFileTB(chatId, digest, containerName) != VSM_SUCCESS) {
    VSM_LOG(1, "Earlier split keys of file %s for peer %d not removed; %s answered with them left",
            digest.c_str(), chatId, containerName.c_str());
  }
}

// Completes the draft (whose ciphertext is in place already) under the drawn
// key or the key of the file's earlier rows, records the container and
// names it. `replacing`: the Files rows of this digest name a container that
// is gone.
std::string protectNewFile(SystemInstance& si, int chatId, const ContainerNames& names,
                           const FileKeyChoice& drawn, Draft& draft, bool replacing,
                           bool durable) {
  if (!drawn.usable(chatId, names)) return "";
  ContainerKey key;
  const EarlierKey earlier = takeEarlierKey(si, chatId, draft.digest, key);
  if (earlier == EarlierKey::kUnreadable) return "";
  if (earlier != EarlierKey::kTaken) {
    splitDrawnKey(drawn, key);
  } else if (!rekeyDraft(draft, drawn, key)) {
    VSM_LOG(1, "Failed to protect %s under its earlier key", names.inputPath.c_str());
    return "";
  }
  if (!finishDraft(draft, names, key, durable)) return "";
  protectStep(names);

  ContainerRows rows(si, chatId, names, draft.digest);
  if (!rows.record(key, earlier == EarlierKey::kUnusable, replacing)) {
    rows.takeBack();
    return "";
  }
  switch (draft.file.place(names.containerName, durable)) {
    case VsmNewFile::Placed::kPlaced:
      break;
    case VsmNewFile::Placed::kNameTaken:
      VSM_LOG(1, "Something named %s exists already; not replaced",
              names.containerPath.c_str());
      rows.takeBack();
      return "";
    case VsmNewFile::Placed::kFailed:
      VSM_LOG(1, "Failed to write container %s", names.containerPath.c_str());
      rows.takeBack();
      return "";
  }
  protectStep(names);
  // Earlier rows under the same key go only now: had the naming failed, they
  // would have kept the key, and their rights, for the containers the peer
  // holds. Should a kill come first or the removal fail, they are the first
  // rows of the digest until the duplicate check that answers this
  // container removes them; they hold its key, and the rights the owner
  // sets on it reach every row of the digest.
  if (earlier == EarlierKey::kTaken) {
    dropEarlierRows(si, chatId, draft.digest, names.containerName);
    protectStep(names);
  }
  return names.containerPath;
}

void removeInput(const std::string& inputPath) {
  std::error_code ec;
  if (std::filesystem::remove(inputPath, ec)) {
    VSM_LOG(4, "Orignal file %s deleted succsessfully", inputPath.c_str());
  } else {
    VSM_LOG(1, "Failed to delete %s", inputPath.c_str());
  }
}

}  // namespace

void vsmSetProtectStepHook(std::function<void(const std::string& containerPath)> step) {
  protectStepHook() = std::move(step);
}

std::string SystemInstance::vsm_encrypt_a_file(int chatId, std::string fPath, std::string inFile,
                                               bool deleteInputFile) {
  const ContainerNames names = makeNames(*this, chatId, fPath, inFile);
  VSM_LOG(4, "Encrypting -- filepath %s inFilename %s newFilename %s", fPath.c_str(),
          inFile.c_str(), names.newFileName.c_str());
  if (!chatReadyForFiles(chatId, false)) return "";
  // The name goes into the container, whose readers refuse a name that is
  // not UTF-8, and into the answer, which must be JSON text.
  if (!isValidUtf8(names.newFileName)) {
    VSM_LOG(1, "File name of %s is not valid UTF-8; not protected", names.inputPath.c_str());
    return "";
  }
  // Opens refuse a name reserved for temporaries, and no name fits beside an
  // extension that fills a file name alone.
  if (!isPlainFileName(names.newFileName)) {
    VSM_LOG(1, "File name of %s cannot name a protected file; not protected",
            names.inputPath.c_str());
    return "";
  }

  try {
    Draft draft;
    if (!openInput(names.inputPath, draft)) return "";
    FileKeyChoice key;
    chooseFileKey(*this, chatId, key);
    if (!readInput(names.inputPath, fPath, key, deleteInputFile, draft)) return "";
    std::string result;
    bool replacing = false;
    if (isFileDuplicateTB(chatId, draft.digest)) {
      std::string recorded;
      getFileTB(chatId, draft.digest, recorded);
      if (recordedContainerHolds(recorded, draft.digest, deleteInputFile)) {
        result = recorded;
        // A file protected anew whose protect was killed just after it named
        // the container, or could not remove them, may have left the rows of
        // the lost one first: the answered container's row should be the one
        // the digest finds. Rows left hold its key and take the rights the
        // owner sets on it.
        dropEarlierRows(*this, chatId, draft.digest, lastPathComponent(recorded));
        revokeMessage(chatId, draft.digest, false);
      } else {
        VSM_LOG(2, "Container %s of this file is gone or damaged; protecting the file anew",
                recorded.c_str());
        replacing = true;
      }
    }
    if (result.empty()) {
      result = protectNewFile(*this, chatId, names, key, draft, replacing, deleteInputFile);
    }
    if (deleteInputFile && !result.empty()) removeInput(names.inputPath);
    return result;
  } catch (const std::exception& e) {
    VSM_LOG(1, "Failed to protect %s: %s", names.inputPath.c_str(), e.what());
    return "";
  }
}
