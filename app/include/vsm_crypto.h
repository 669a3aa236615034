// VsmCrypto: the cryptographic primitives of the system.
//
// - the file digest that identifies a file (unkeyed BLAKE2b, 32 bytes,
//   written as 64 lowercase hexadecimal characters);
// - the XOR of two byte strings written as hexadecimal;
// - the HKDF-SHA256 derivation that turns two texts into an AEGIS-256 key
//   and the leading bytes of its nonce;
// - AEGIS-256 encryption and decryption of whole files and of byte strings.
//
// VsmDigest gives the file digest of bytes that arrive in pieces, and the
// operations on bytes in memory let a caller encrypt or open a file held in
// memory (a mapped file) without a second copy.
//
// Both peers must derive the same keys and read each other's ciphertexts, so
// every byte layout below is fixed. A ciphertext is always libsodium's
// combined form: the encrypted bytes (as many as the plaintext has) followed
// by the 32-byte tag, no additional data.
//
// The class has no state: build one on the stack wherever it is needed; any
// number of calls may run on any threads at once. libsodium must have been
// initialised (sodium_init) before the first call. No operation throws;
// failures are the results documented below plus a log line.
#ifndef VSM_CRYPTO_H_
#define VSM_CRYPTO_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace google::protobuf {
class Message;
}
class EncryptedPayload;

// Which one-field message encryptData fills.
typedef enum encryptWhat {
  ENCRYPT_HASH = 1,           // Shared::EncryptedFileHash
  ENCRYPT_SPLITKEYS_PTS = 2,  // Shared::EncryptedSplitKeysPts
} encryptWhat_t;

// BLAKE2b-256 of bytes fed in pieces: for the bytes of a file, whatever the
// pieces, the same digest getFileHash gives for that file.
class VsmDigest {
 public:
  VsmDigest();
  void update(const unsigned char* bytes, std::size_t length);
  // The digest as 64 lowercase hexadecimal characters. Call once.
  std::string finalHex();

 private:
  alignas(64) unsigned char state_[384];  // libsodium's BLAKE2b state
};

class VsmCrypto {
 public:
  static constexpr std::size_t keyBytes = 32;    // AEGIS-256 key
  static constexpr std::size_t nonceBytes = 32;  // AEGIS-256 nonce
  static constexpr std::size_t tagBytes = 32;    // appended to every ciphertext
  static constexpr std::size_t prkBytes = 32;    // customHKDF's key output
  static constexpr std::size_t okmBytes = 8;     // customHKDF's nonce output
  static constexpr std::size_t digestHexChars = 64;

  // Whether `text` is a file digest as getFileHash writes one, 64
  // lowercase hexadecimal characters: what a peer or a container names a
  // file by must be, or the program would never have made it.
  static bool isFileDigest(const std::string& text);

  // The file's BLAKE2b-256 digest as 64 lowercase hexadecimal characters,
  // streamed through a fixed buffer (constant memory for any size).
  // "" when the path is not a regular file that can be opened (a pipe would
  // block the caller for ever) or a read fails part-way: a digest of only
  // part of a file would identify the wrong content.
  std::string getFileHash(const std::string& file_path);

  // Lowercase hexadecimal of s1[i] XOR s2[i] over the shorter length:
  // twice that length in characters ("" when either is empty).
  std::string xorStrings(const std::string& s1, const std::string& s2);

  // HKDF-SHA256 (RFC 5869) over fixed-size inputs:
  //   ikm, salt = the first 32 bytes of inputKM / inputSalt, zero-padded;
  //   prk = HMAC-SHA256(salt, ikm), all 32 bytes written to prk;
  //   okm = expand(prk, info = "Vessomar Function" (17 bytes), L = 8),
  //         exactly 8 bytes written to okm; bytes beyond them untouched.
  // inputInfo takes no part in the derivation (a record's info text never
  // changes a key); it is accepted so callers pass records unchanged.
  // prk must point at 32 writable bytes, okm at least 8. Callers pass a key
  // array as prk and a zero-filled 32-byte nonce array as okm: the AEGIS-256
  // key is prk, the nonce is okm's 8 bytes followed by 24 zero bytes.
  void customHKDF(const std::string& inputKM, const std::string& inputSalt,
                  const std::string& inputInfo, unsigned char* prk,
                  unsigned char* okm);

  // Encrypts the whole file under key/nonce (32 bytes each) into
  // payload->data(), replacing what it held: the file's length + 32 bytes.
  // The file is read once, straight into the payload's buffer, and encrypted
  // there. Returns 0, or -1 (payload untouched) when the file cannot be
  // opened or read whole, or payload is null.
  int32_t encryptFile(const std::string& input_file, EncryptedPayload* payload,
                      const unsigned char* key, const unsigned char* nonce);

  // Encrypts plaintext under key/nonce (32 bytes each) and stores the
  // ciphertext as the `data` of the message that type selects:
  // ENCRYPT_HASH -> Shared::EncryptedFileHash, ENCRYPT_SPLITKEYS_PTS ->
  // Shared::EncryptedSplitKeysPts. An unknown type, or a message that is not
  // of the selected class, is logged ("Invalid encryption request") and the
  // message is left as it was. Always returns 0.
  int32_t encryptData(const std::string& plaintext, encryptWhat_t type,
                      google::protobuf::Message* payload,
                      const unsigned char* key, const unsigned char* nonce);

  // Verifies and decrypts input_data (ciphertext + 32-byte tag) in memory
  // first; only then writes the plaintext (input length - 32 bytes) to a new
  // file in output_file's folder and, complete, renames it to output_file.
  // Whatever held that name (an earlier output, a symbolic link) is replaced
  // whole, never written through or truncated; a failed verification (wrong
  // key or nonce, altered or shorter-than-tag input) or a failed write
  // leaves it as it was. Returns 0, or -1 on a failed verification, an
  // output folder that cannot take the file, or a failed write.
  int32_t decryptFile(const std::string& input_data,
                      const std::string& output_file, const unsigned char* key,
                      const unsigned char* nonce);

  // AEGIS-256 of the `length` bytes at `in` into `out`, which receives the
  // ciphertext and its 32-byte tag: `length` + 32 bytes. The two must not
  // overlap unless they are the same bytes (see encryptInPlace).
  void encryptInto(unsigned char* out, const unsigned char* in, std::size_t length,
                   const unsigned char* key, const unsigned char* nonce);

  // AEGIS-256 in place: data holds `length` plaintext bytes followed by room
  // for the 32-byte tag; afterwards it holds the ciphertext and its tag.
  void encryptInPlace(unsigned char* data, std::size_t length, const unsigned char* key,
                      const unsigned char* nonce);

  // Verifies and decrypts in place `length` bytes of ciphertext and tag; the
  // first length - 32 bytes then hold the plaintext. False, logged "File
  // decryption failed!", when verification fails (also for fewer than 32
  // bytes); the bytes then hold nothing of the plaintext.
  bool decryptInPlace(unsigned char* data, std::size_t length, const unsigned char* key,
                      const unsigned char* nonce);

  // The plaintext of input_data (ciphertext + 32-byte tag) under key/nonce,
  // or "" when verification fails.
  std::string decryptData(const std::string& input_data,
                          const unsigned char* key, const unsigned char* nonce);

  // length bytes from libsodium's random generator ("" if that much memory
  // cannot be had).
  std::string generateRandomString(uint64_t length);
};

#endif  // VSM_CRYPTO_H_
