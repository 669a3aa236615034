// One-bit (or one-character) changes of a container, one or two in each
// field it carries but its stored name, for the tests that open or forward
// a damaged container. The record name "kdf_1" becomes "kdf_3" in one of
// them: a test that holds a record "kdf_3" naming the same images shows
// that a record name which would give the very same keys is refused too.
#ifndef VSM_TESTS_CONTAINER_DAMAGE_H_
#define VSM_TESTS_CONTAINER_DAMAGE_H_

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "VessomarBlob.pb.h"

struct ContainerDamage {
  const char* what;
  std::function<void(Blob&)> edit;
  // The change names another file: a forward's side holds nothing of that
  // one, and answers as for any copy it holds nothing of (it asks, or
  // finds no access), opening nothing.
  bool namesAnotherFile = false;
};

inline void flipBit(std::string& bytes, std::size_t at, unsigned char bit) {
  bytes[at] = static_cast<char>(static_cast<unsigned char>(bytes[at]) ^ bit);
}

// The position of the first decimal digit of a digest text, whose lowest
// bit flips to another digit.
inline std::size_t firstDigit(const std::string& digest) {
  return digest.find_first_of("0123456789");
}

inline std::vector<ContainerDamage> oneBitDamages() {
  return {
      {"a bit of the ciphertext",
       [](Blob& b) { flipBit(*b.mutable_payload()->mutable_data(), 3, 0x01); }},
      {"a bit of the ciphertext's tag",
       [](Blob& b) {
         std::string& data = *b.mutable_payload()->mutable_data();
         flipBit(data, data.size() - 1, 0x80);
       }},
      {"a bit of the digest, still hexadecimal",
       [](Blob& b) {
         std::string& digest = *b.mutable_hash()->mutable_data();
         flipBit(digest, firstDigit(digest), 0x01);
       },
       true},
      {"a bit of the digest, no longer hexadecimal",
       [](Blob& b) { flipBit(*b.mutable_hash()->mutable_data(), 0, 0x40); }},
      {"a bit of the key image's name", [](Blob& b) { flipBit(*b.mutable_kgms(0), 0, 0x01); }},
      {"the case of a letter of the key image's name",
       [](Blob& b) {
         std::string& name = *b.mutable_kgms(0);
         flipBit(name, name.size() - 2, 0x20);
       }},
      {"a second key image name", [](Blob& b) { b.add_kgms(b.kgms(0)); }},
      {"a bit of the record name, naming a record of the same images",
       [](Blob& b) { flipBit(*b.mutable_kdfs(0), 4, 0x02); }},
      {"a bit of the record name, naming no record",
       [](Blob& b) { flipBit(*b.mutable_kdfs(0), 0, 0x20); }},
      {"a second record name", [](Blob& b) { b.add_kdfs(b.kdfs(0)); }},
      {"a bit of the points",
       [](Blob& b) { flipBit(*b.mutable_splitkeyspts()->mutable_data(), 5, 0x10); }},
  };
}

#endif  // VSM_TESTS_CONTAINER_DAMAGE_H_
