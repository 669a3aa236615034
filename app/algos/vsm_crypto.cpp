// File digest, HKDF key derivation and AEGIS-256 encryption on libsodium.
#include "vsm_crypto.h"

#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>
#include <filesystem>

#include "Shared.pb.h"
#include "VessomarBlob.pb.h"
#include "vsm_file_input.h"
#include "vsm_file_output.h"
#include "vsm_logging.h"

namespace {

// Same label on every peer; without its terminating zero byte.
constexpr char kHkdfLabel[] = "Vessomar Function";
// sizeof counts the terminating zero, so one is taken off: the 17 characters of the label go into
// the expansion, with no zero byte after them.
constexpr std::size_t kHkdfLabelBytes = sizeof(kHkdfLabel) - 1;
// Reads of a file being digested; a fixed size keeps any file in constant
// memory.
constexpr std::size_t kHashBlockBytes = 64 * 1024;

// These asserts tie the header's sizes to libsodium's, so the build fails if the two ever differ.
// Buffers sized from the header constants then match what libsodium reads and writes.
static_assert(VsmCrypto::keyBytes == crypto_aead_aegis256_KEYBYTES);
static_assert(VsmCrypto::nonceBytes == crypto_aead_aegis256_NPUBBYTES);
static_assert(VsmCrypto::tagBytes == crypto_aead_aegis256_ABYTES);
static_assert(VsmCrypto::prkBytes == crypto_kdf_hkdf_sha256_KEYBYTES);
static_assert(VsmCrypto::digestHexChars == 2 * crypto_generichash_BYTES);
// Checks that libsodium's hash state fits in 384 bytes and needs no more than 64-byte alignment,
// since stateOf reinterprets raw storage as that state.
static_assert(sizeof(crypto_generichash_state) <= 384 && alignof(crypto_generichash_state) <= 64);

// Each byte becomes two digits, high nibble first, so 0xA7 gives "a7". A length of 0 gives "".
std::string toLowerHex(const unsigned char* bytes, std::size_t length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex(2 * length, '\0');
  for (std::size_t i = 0; i < length; ++i) {
    hex[2 * i] = kDigits[bytes[i] >> 4];
    hex[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return hex;
}

// Gives libsodium the string's bytes as unsigned; the pointer holds only until the string is
// resized.
unsigned char* bytesOf(std::string& s) {
  return reinterpret_cast<unsigned char*>(s.data());
}

const unsigned char* bytesOf(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Encrypts plaintext into out, which must hold plaintext + tag bytes.
void aegisEncrypt(unsigned char* out, const unsigned char* plaintext,
                  std::size_t length, const unsigned char* key,
                  const unsigned char* nonce) {
  // The output length is always length + tagBytes, so no length is returned (nullptr). No
  // additional data is authenticated.
  crypto_aead_aegis256_encrypt(out, nullptr, plaintext, length, nullptr, 0,
                               nullptr, nonce, key);
}

// Verifies and decrypts ciphertext into plaintext (resized to fit).
// False when the input is shorter than a tag or does not verify; plaintext
// then holds nothing of the input.
bool aegisDecrypt(std::string& plaintext, const std::string& ciphertext,
                  const unsigned char* key, const unsigned char* nonce) {
  // Checked before the resize below, where size - tagBytes would otherwise wrap around to a huge
  // value.
  if (ciphertext.size() < VsmCrypto::tagBytes) {
    return false;
  }
  // A 100-byte ciphertext with a 32-byte tag leaves room for 68 plaintext bytes.
  plaintext.resize(ciphertext.size() - VsmCrypto::tagBytes);
  if (crypto_aead_aegis256_decrypt(bytesOf(plaintext), nullptr, nullptr,
                                   bytesOf(ciphertext), ciphertext.size(),
                                   nullptr, 0, nonce, key) != 0) {
    // The plaintext is cleared on failure, so no bytes from an input that failed to verify are
    // left behind.
    plaintext.clear();
    return false;
  }
  return true;
}

// The state lives in storage the digest owns; the static_assert above bounds its size and
// alignment.
crypto_generichash_state* stateOf(unsigned char* storage) {
  return reinterpret_cast<crypto_generichash_state*>(storage);
}

}  // namespace

VsmDigest::VsmDigest() {
  // Uses unkeyed generic hashing with libsodium's default output length, which finalHex turns into
  // digestHexChars hex digits.
  crypto_generichash_init(stateOf(state_), nullptr, 0, crypto_generichash_BYTES);
}

void VsmDigest::update(const unsigned char* bytes, std::size_t length) {
  crypto_generichash_update(stateOf(state_), bytes, length);
}

std::string VsmDigest::finalHex() {
  std::array<unsigned char, crypto_generichash_BYTES> digest;
  // The final step writes crypto_generichash_BYTES bytes, and finalHex returns them as twice as
  // many lowercase hex digits.
  crypto_generichash_final(stateOf(state_), digest.data(), digest.size());
  return toLowerHex(digest.data(), digest.size());
}

// Returns "" when the file cannot be opened as a regular file or a read fails. isFileDigest
// rejects "", so a caller can tell failure apart from a real digest.
std::string VsmCrypto::getFileHash(const std::string& file_path) {
  VSM_LOG(4, "file_path path: %s ", file_path.c_str());
  struct stat st;
  VsmFd in = vsmOpenRegularFile(file_path, st);
  if (!in.valid()) {
    VSM_LOG(1, "Failed to open file: %s", file_path.c_str());
    return "";
  }
  VsmDigest digest;
  std::array<unsigned char, kHashBlockBytes> block;
  for (;;) {
    const ssize_t n = ::read(in.get(), block.data(), block.size());
    // End of file. An empty file ends at the first read and yields the digest of no bytes.
    if (n == 0) break;
    // A read interrupted by a signal is tried again rather than taken as a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      VSM_LOG(1, "Failed to read file: %s", file_path.c_str());
      return "";
    }
    digest.update(block.data(), static_cast<std::size_t>(n));
  }
  return digest.finalHex();
}

// Only the common length is mixed, and the extra bytes of the longer string are dropped. The
// result is hex, so bytes 0x0f and 0xf0 give "ff", two characters per byte.
std::string VsmCrypto::xorStrings(const std::string& s1, const std::string& s2) {
  const std::size_t n = std::min(s1.size(), s2.size());
  std::string mixed(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    mixed[i] = static_cast<char>(s1[i] ^ s2[i]);
  }
  return toLowerHex(bytesOf(mixed), n);
}

// inputInfo is ignored and the fixed label is the expansion's context on every call. prk must hold
// prkBytes and okm must hold okmBytes.
void VsmCrypto::customHKDF(const std::string& inputKM,
                           const std::string& inputSalt,
                           const std::string& /*inputInfo*/, unsigned char* prk,
                           unsigned char* okm) {
  // Both inputs are cut or zero-padded to 32 bytes. A 10-byte key is followed by 22 zero bytes,
  // and a 40-byte key loses its last 8.
  std::array<unsigned char, 32> ikm{};
  std::array<unsigned char, 32> salt{};
  std::copy_n(bytesOf(inputKM), std::min(inputKM.size(), ikm.size()),
              ikm.begin());
  std::copy_n(bytesOf(inputSalt), std::min(inputSalt.size(), salt.size()),
              salt.begin());

  const int extracted = crypto_kdf_hkdf_sha256_extract(
      prk, salt.data(), salt.size(), ikm.data(), ikm.size());
  // Local copies of key material do not outlive the call.
  sodium_memzero(ikm.data(), ikm.size());
  sodium_memzero(salt.data(), salt.size());
  // On failure okm is left as the caller passed it, and only the log tells of it.
  if (extracted != 0) {
    VSM_LOG(1, "Error in crypto_kdf_hkdf_sha256_extract!");
    return;
  }
  // The label, without its zero byte, is the info input of the expansion.
  if (crypto_kdf_hkdf_sha256_expand(okm, okmBytes, kHkdfLabel, kHkdfLabelBytes,
                                    prk) != 0) {
    VSM_LOG(1, "Error in crypto_kdf_hkdf_sha256_expand!");
  }
}

// Reads the whole file into one buffer sized for plaintext plus tag, encrypts it there and swaps
// it into payload. It returns 0 on success and -1 on any failure, including allocation failure.
int32_t VsmCrypto::encryptFile(const std::string& input_file,
                               EncryptedPayload* payload,
                               const unsigned char* key,
                               const unsigned char* nonce) {
  if (payload == nullptr) {
    VSM_LOG(1, "No payload to encrypt %s into", input_file.c_str());
    return -1;
  }
  struct stat st;
  VsmFd in = vsmOpenRegularFile(input_file, st);
  if (!in.valid()) {
    VSM_LOG(1, "Failed to open input files");
    return -1;
  }
  try {
    // The size comes from the stat of the descriptor that was opened, so it describes the file
    // that is actually read.
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    std::string ciphertext;
    // Both limits are checked before the resize, so size + tagBytes can neither overflow nor
    // exceed the cipher's message limit.
    if (size > crypto_aead_aegis256_MESSAGEBYTES_MAX ||
        size > ciphertext.max_size() - tagBytes) {
      VSM_LOG(1, "Input file %s is too large to encrypt", input_file.c_str());
      return -1;
    }
    // The bytes read are the bytes encrypted; a file that ends before its
    // size said has changed under us and is not protected.
    ciphertext.resize(static_cast<std::size_t>(size) + tagBytes);
    unsigned char* bytes = bytesOf(ciphertext);
    unsigned char probe;
    // The first read must fill exactly size bytes. The one-byte probe at offset size must find
    // nothing, because a byte there means the file grew after its stat.
    if (!vsmReadExactly(in.get(), 0, bytes, size) || vsmReadExactly(in.get(), size, &probe, 1)) {
      VSM_LOG(1, "Failed to read input file %s", input_file.c_str());
      return -1;
    }
    // The tag is written into the tagBytes reserved after the file's bytes.
    encryptInPlace(bytes, static_cast<std::size_t>(size), key, nonce);
    // swap hands over the buffer without copying; whatever the payload held before is destroyed
    // with the local string.
    payload->mutable_data()->swap(ciphertext);
    return 0;
  } catch (const std::exception& e) {
    VSM_LOG(1, "Failed to encrypt %s: %s", input_file.c_str(), e.what());
    return -1;
  }
}

// type chooses which message class payload must be. A mismatch or an unknown type logs and leaves
// the payload untouched.
int32_t VsmCrypto::encryptData(const std::string& plaintext, encryptWhat_t type,
                               google::protobuf::Message* payload,
                               const unsigned char* key,
                               const unsigned char* nonce) {
  std::string* data = nullptr;
  if (type == ENCRYPT_HASH) {
    if (auto* hash = dynamic_cast<Shared::EncryptedFileHash*>(payload)) {
      data = hash->mutable_data();
    }
  } else if (type == ENCRYPT_SPLITKEYS_PTS) {
    if (auto* points = dynamic_cast<Shared::EncryptedSplitKeysPts*>(payload)) {
      data = points->mutable_data();
    }
  }
  if (data == nullptr) {
    VSM_LOG(1, "Invalid encryption request");
    return 0;
  }
  std::string ciphertext(plaintext.size() + tagBytes, '\0');
  aegisEncrypt(bytesOf(ciphertext), bytesOf(plaintext), plaintext.size(), key,
               nonce);
  *data = std::move(ciphertext);
  return 0;
}

// Verification comes first, so nothing is written for a ciphertext that does not verify.
int32_t VsmCrypto::decryptFile(const std::string& input_data,
                               const std::string& output_file,
                               const unsigned char* key,
                               const unsigned char* nonce) {
  try {
    std::string plaintext;
    if (!aegisDecrypt(plaintext, input_data, key, nonce)) {
      VSM_LOG(1, "File decryption failed!");
      return -1;
    }
    const std::filesystem::path output(output_file);
    const std::filesystem::path folder = output.parent_path();
    VsmNewFile file;
    // An output name with no folder part, such as "out.bin", is created in ".".
    if (!file.create(folder.empty() ? "." : folder.string())) {
      VSM_LOG(1, "Failed to open output files");
      return -1;
    }
    // The output name is switched to the new file only after its contents are written and
    // finished, so a failure leaves any earlier file of that name in place.
    if (!file.writeAt(0, plaintext) || !file.finish(plaintext.size(), false) ||
        !file.replace(output.filename().string())) {
      VSM_LOG(1, "Failed to write output file %s", output_file.c_str());
      return -1;
    }
    return 0;
  } catch (const std::exception& e) {
    VSM_LOG(1, "Failed to decrypt into %s: %s", output_file.c_str(), e.what());
    return -1;
  }
}

// out must hold length + tagBytes bytes.
void VsmCrypto::encryptInto(unsigned char* out, const unsigned char* in, std::size_t length,
                            const unsigned char* key, const unsigned char* nonce) {
  aegisEncrypt(out, in, length, key, nonce);
}

void VsmCrypto::encryptInPlace(unsigned char* data, std::size_t length,
                               const unsigned char* key,
                               const unsigned char* nonce) {
  // data must hold length + tagBytes bytes, because the tag goes right after the plaintext.
  aegisEncrypt(data, data, length, key, nonce);
}

// length includes the tag. On success the first length - tagBytes bytes are the plaintext.
bool VsmCrypto::decryptInPlace(unsigned char* data, std::size_t length,
                               const unsigned char* key,
                               const unsigned char* nonce) {
  if (length < tagBytes ||
      crypto_aead_aegis256_decrypt(data, nullptr, nullptr, data, length, nullptr, 0,
                                   nonce, key) != 0) {
    VSM_LOG(1, "File decryption failed!");
    return false;
  }
  return true;
}

std::string VsmCrypto::decryptData(const std::string& input_data,
                                   const unsigned char* key,
                                   const unsigned char* nonce) {
  std::string plaintext;
  // An empty result also comes from a valid ciphertext of empty plaintext, one exactly tagBytes
  // long.
  if (!aegisDecrypt(plaintext, input_data, key, nonce)) {
    VSM_LOG(1, "Data decryption failed!");
    return "";
  }
  return plaintext;
}

std::string VsmCrypto::generateRandomString(uint64_t length) {
  try {
    // The result is raw bytes, not printable text. A length of 0 gives "", and a length too large
    // to allocate is logged and also gives "".
    std::string bytes(static_cast<std::size_t>(length), '\0');
    randombytes_buf(bytes.data(), bytes.size());
    return bytes;
  } catch (const std::exception& e) {
    VSM_LOG(1, "Cannot draw %llu random bytes: %s",
            static_cast<unsigned long long>(length), e.what());
    return "";
  }
}

// Accepts exactly digestHexChars lowercase hex digits, the form finalHex produces. Uppercase
// digits and the "" that getFileHash returns on failure are both rejected.
bool VsmCrypto::isFileDigest(const std::string& text) {
  return text.size() == digestHexChars && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}
