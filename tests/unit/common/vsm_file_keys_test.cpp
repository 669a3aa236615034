// File keys: both peers derive the same keys from their copies of a record.
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <string>

#include "Shared.pb.h"
#include "scratch_dir.h"
#include "vsm_crypto.h"
#include "vsm_file_keys.h"

namespace {

class FileKeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    writeFile(chat_ + "sent/1_1.png", "first image");
    writeFile(chat_ + "sent/1_2.png", "second image");
    // The peer's copies, byte for byte, in its received directory.
    writeFile(chat_ + "received/1_1.png", "first image");
    writeFile(chat_ + "received/1_2.png", "second image");
  }
  VsmKdfRecord record(const std::string& dir) {
    return {"kdf_1_1", chat_ + dir, "Vess_HKDF_a_1", "1_1.png", "1_2.png", "Vess_FooBar_a_1"};
  }
  static std::string bytes(const unsigned char* p) { return std::string(p, p + 32); }
  ScratchDir dir_;
  // Key images are read from a chat's folder of a data folder alone.
  const std::string chat_ = dir_.str() + "/.vessomar/chats/1/";
};

TEST_F(FileKeysTest, BothSidesDeriveTheSameKeys) {
  VsmKeyNonce owner = deriveMetadataKey(record("sent/"));
  VsmKeyNonce peer = deriveMetadataKey(record("received/"));
  EXPECT_EQ(bytes(owner.key), bytes(peer.key));
  EXPECT_EQ(bytes(owner.nonce), bytes(peer.nonce));
  // Only the first 8 nonce bytes are derived; the rest stay zero.
  EXPECT_EQ(bytes(owner.nonce).substr(8), std::string(24, '\0'));

  // Points encrypted by one side open on the other.
  VsmCrypto crypto;
  Shared::EncryptedSplitKeysPts points;
  crypto.encryptData("1,2;3,4;", ENCRYPT_SPLITKEYS_PTS, &points, owner.key, owner.nonce);
  EXPECT_EQ(crypto.decryptData(points.data(), peer.key, peer.nonce), "1,2;3,4;");

  VsmKeyNonce fileOwner = deriveFileKey(record("sent/"), 1234567890123456789ULL);
  VsmKeyNonce filePeer = deriveFileKey(record("received/"), 1234567890123456789ULL);
  EXPECT_EQ(bytes(fileOwner.key), bytes(filePeer.key));
  EXPECT_NE(bytes(fileOwner.key), bytes(owner.key));
  VsmKeyNonce otherSecret = deriveFileKey(record("sent/"), 2234567890123456789ULL);
  EXPECT_NE(bytes(fileOwner.key), bytes(otherSecret.key));
}

TEST_F(FileKeysTest, AlgorithmAndInfoChangeNoKey) {
  VsmKdfRecord changed = record("sent/");
  changed.algo = "other";
  changed.info = "other info";
  EXPECT_EQ(bytes(deriveMetadataKey(changed).key), bytes(deriveMetadataKey(record("sent/")).key));
  EXPECT_EQ(bytes(deriveFileKey(changed, 1000000000000000000ULL).key),
            bytes(deriveFileKey(record("sent/"), 1000000000000000000ULL).key));
  // Another image does.
  changed.ikm = "1_1.png";
  changed.salt = "1_1.png";
  EXPECT_NE(bytes(deriveMetadataKey(changed).key), bytes(deriveMetadataKey(record("sent/")).key));
}

}  // namespace
