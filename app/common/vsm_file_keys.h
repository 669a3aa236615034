// Keys derived from a chat's key-derivation record.
//
// Both peers hold the same records and byte-identical copies of the images
// they name, so each side derives the same keys from a record's name alone.
// Keys are derived on each use and never stored or sent:
//   - the metadata key protects split points (points 5 to 8 in a container,
//     the owner's points 1 to 4 in protocol messages);
//   - the file key protects a file's content and also depends on its secret.
// Images are read as vsm_key_images.h confines them. An unreadable image
// digests to "" and the derivation goes on; the failure shows when the
// other side cannot decrypt.
#ifndef VSM_FILE_KEYS_H_
#define VSM_FILE_KEYS_H_

#include <cstdint>
#include <string>

// A record as the SentKdfs and ReceivedKdfs tables hold it. `path` is the
// directory of this side's copies of the images, ending with "/", at its
// place in today's data folder (see vsmRebaseImagePath).
struct VsmKdfRecord {
  std::string name;
  std::string path;
  std::string algo;
  std::string ikm;
  std::string salt;
  std::string info;
};

// One AEGIS-256 key and nonce. Both start as zero bytes: the derivation
// writes only the first 8 bytes of the nonce, and both peers rely on the
// rest being zero. Wiped when destroyed.
struct VsmKeyNonce {
  unsigned char key[32] = {};
  unsigned char nonce[32] = {};
  ~VsmKeyNonce();
};

// The key and nonce that protect split points.
VsmKeyNonce deriveMetadataKey(const VsmKdfRecord& record);

// The key and nonce that protect a file's content under its secret.
VsmKeyNonce deriveFileKey(const VsmKdfRecord& record, uint64_t secret);

#endif  // VSM_FILE_KEYS_H_
