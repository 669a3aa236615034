#include "vsm_file_keys.h"

#include <sodium.h>

#include "vsm_crypto.h"
#include "vsm_key_images.h"

namespace {

// Appended to the salt image's digest. Only the first 32 bytes of the salt
// take part in the derivation, so it changes no key; it must stay the same on
// every peer all the same.
constexpr const char* kSaltSuffix = "VessomarSaltSufx";

struct DerivationInputs {
  std::string ikmHash;
  std::string inputSalt;
};

DerivationInputs digestImages(const VsmKdfRecord& record) {
  return {vsmKeyImageDigest(record.path + record.ikm),
          vsmKeyImageDigest(record.path + record.salt) + kSaltSuffix};
}

}  // namespace

VsmKeyNonce::~VsmKeyNonce() {
  sodium_memzero(key, sizeof(key));
  sodium_memzero(nonce, sizeof(nonce));
}

VsmKeyNonce deriveMetadataKey(const VsmKdfRecord& record) {
  VsmCrypto crypto;
  DerivationInputs in = digestImages(record);
  VsmKeyNonce out;
  crypto.customHKDF(in.ikmHash, in.inputSalt, record.info, out.key, out.nonce);
  return out;
}

VsmKeyNonce deriveFileKey(const VsmKdfRecord& record, uint64_t secret) {
  VsmCrypto crypto;
  DerivationInputs in = digestImages(record);
  std::string dynamicIkm = crypto.xorStrings(in.ikmHash, std::to_string(secret));
  VsmKeyNonce out;
  crypto.customHKDF(dynamicIkm, in.inputSalt, record.info, out.key, out.nonce);
  return out;
}
