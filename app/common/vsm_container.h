// Reading a container file and opening the file inside it.
//
// The owner's open, the peer's open and the open of a forwarded copy differ
// only in where the secret comes from; reading the container, rebuilding a
// secret from split points and placing the plaintext are shared, and live
// here so that all three place files the same way.
//
// Placing an opened file never harms what its folder holds: the ciphertext is
// authenticated and the plaintext checked against the container's digest
// before anything gets a name there; the plaintext is written to a new file
// that only the open created (mode 0600, no link followed) and named once
// complete and flushed to disk, so not even a power cut leaves part of a file
// under a name. An existing file is never truncated, replaced or removed: one
// under the stored name that holds exactly the plaintext is the answer; any
// other file, link or folder under that name sends the plaintext to the first
// free "<stem> (2)<extension>", "<stem> (3)<extension>"... Every failure
// answers "" and leaves the folder as it was.
#ifndef VSM_CONTAINER_H_
#define VSM_CONTAINER_H_

#include <cstdint>
#include <string>

#include "VessomarBlob.pb.h"
#include "vsm_file_input.h"
#include "vsm_file_keys.h"

enum class ContainerRead { kOk, kCannotOpen, kCannotParse };

// A container's ciphertext (its payload's data, tag included) where it
// lies: still in the container file, or in memory.
class VsmCiphertext {
 public:
  VsmCiphertext() = default;  // a container without payload
  explicit VsmCiphertext(std::string bytes);
  VsmCiphertext(VsmFd file, uint64_t offset, uint64_t length);

  bool present() const { return present_; }
  uint64_t length() const { return length_; }
  // Copies the ciphertext to dest, which holds length() bytes.
  bool readInto(unsigned char* dest) const;

 private:
  bool present_ = false;
  VsmFd file_;
  uint64_t offset_ = 0;
  uint64_t length_ = 0;
  std::string bytes_;
};

// Parses the file at `path` as one Blob, but leaves the payload's bytes
// where they lie: `fields` gets every other field and `ciphertext` the
// payload's data. For a container laid out as this system writes it
// (payload first), the ciphertext stays in the file, so a large container
// costs no memory until it is opened. Never throws.
ContainerRead vsmReadContainerFields(const std::string& path, Blob& fields,
                                     VsmCiphertext& ciphertext);

// Whether the file at `path` is a container of the file whose digest text
// is `digest`: it parses, holds a payload and names that digest. What a
// duplicate's recorded container must still be before it is answered.
bool vsmContainerHoldsFile(const std::string& path, const std::string& digest);

// The text up to its first NUL character.
std::string vsmUpToNul(const std::string& text);

// Rebuilds a file's secret from `leadingPoints` followed by
// `containerPoints` (split-points texts, each cut at its first NUL). The
// first four points of the list rebuild the secret, so the leading points
// must hold at least `minLeadingPoints` of them: otherwise points from the
// container alone could stand in for points that must come from elsewhere.
// False, with a severity-1 line, for malformed points, fewer than four in
// all, more than eight, or a result that is not a secret (a decimal within
// signed 64 bits).
bool vsmRebuildSecret(const std::string& leadingPoints, const std::string& containerPoints,
                      int minLeadingPoints, uint64_t& secret);

// Decrypts a ciphertext read by vsmReadContainerFields under the file key
// of `record` and `secret`, checks it against `digest` (the container's
// digest text) and places it in `folder` under `storedName` (a plain file
// name the caller has checked) as described above. Returns the path of the
// opened file, or "" on every failure (logged at severity 1).
std::string vsmOpenCiphertext(const VsmCiphertext& ciphertext, const std::string& digest,
                              const VsmKdfRecord& record, uint64_t secret,
                              const std::string& folder, const std::string& storedName);

// Whether the ciphertext opens under the file key of `record` and `secret`
// to the file of `digest`: it is decrypted and digested in memory as the
// open above does, and nothing is written. False, with a severity-1 line
// naming the container at `path`, otherwise. Costs what an open costs,
// less the write.
bool vsmCiphertextOpens(const VsmCiphertext& ciphertext, const std::string& digest,
                        const VsmKdfRecord& record, uint64_t secret, const std::string& path);

// The bytes that begin every container this system writes, up to its
// ciphertext: the payload's tag and length, then its data's tag and length.
// They, the ciphertext, and the serialization of a Blob that holds every
// other field are together exactly what SerializeToString gives for the
// whole Blob, since fields are serialized in the order of their numbers.
std::string vsmPayloadHead(uint64_t ciphertextLength);

#endif  // VSM_CONTAINER_H_
