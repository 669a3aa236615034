// File digest, XOR text, HKDF and AEGIS-256 of VsmCrypto.
//
// Known answers were computed outside this code base (Python's hashlib and
// hmac, by the steps of RFC 5869 over the zero-padded 32-byte inputs).
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "Shared.pb.h"
#include "VessomarBlob.pb.h"
#include "file_size_limit.h"
#include "log_capture.h"
#include "scratch_dir.h"
#include "vsm_crypto.h"

namespace {

using Bytes32 = std::array<unsigned char, 32>;

// Lowercase hex of `length` bytes, two digits per byte, written through a three-char buffer that
// holds the two digits and the terminator. For example, {0x0f, 0xa0} gives "0fa0". The tests use
// it to compare raw key buffers and ciphertexts with known answers written as text.
std::string toHex(const unsigned char* bytes, std::size_t length) {
  std::string hex;
  char pair[3];
  for (std::size_t i = 0; i < length; ++i) {
    std::snprintf(pair, sizeof(pair), "%02x", bytes[i]);
    hex += pair;
  }
  return hex;
}

// Byte i of the digest test files; the same pattern fed to hashlib.
std::string patternBytes(std::size_t n) {
  std::string bytes(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    // The i >> 8 term changes the pattern for each 256-byte block, so longer inputs do not repeat.
    // For example, byte 1 is (138 ^ 0) & 0xFF = 0x8a, and byte 256 is (33543 ^ 1) & 0xFF = 6.
    bytes[i] = static_cast<char>(((i * 131 + 7) ^ (i >> 8)) & 0xFF);
  }
  return bytes;
}

// Views the string's chars as unsigned bytes without copying, so the pointer is only good while
// the string lives unchanged.
const unsigned char* bytesOf(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Used for the fixture's key (32 bytes of 0x42) and nonce (32 bytes of 0x17), and for the 0xAA
// canary in the HKDF test.
Bytes32 filled(unsigned char value) {
  Bytes32 bytes;
  bytes.fill(value);
  return bytes;
}

class CryptoTest : public testing::Test {
 protected:
  // Runs once for the suite before any test. A negative result means libsodium cannot be used, and
  // every test in the suite then fails.
  static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }

  VsmCrypto crypto;
  // Each test gets a fresh scratch folder, and the relative names the tests write ("plain.bin",
  // "out.txt", "folder") land there.
  ScratchDir dir;
  const Bytes32 key = filled(0x42);
  const Bytes32 nonce = filled(0x17);
};

// Sizes 0, 4096, 4097 and a little over one mebibyte sit on both sides of power-of-two boundaries.
// Each size is checked twice: once through getFileHash on a written file, and once through
// VsmDigest fed the same bytes.
TEST_F(CryptoTest, FileDigestMatchesBlake2b256WhateverTheReadBlocks) {
  struct Case {
    std::size_t size;
    const char* digest;
  };
  const std::vector<Case> cases = {
      {0, "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8"},
      {4096, "7dd966f132347489243470b6bd05c444bdb8df208c7eaed5e2b5ebdf91b7098e"},
      {4097, "3656bf641916731463a55e1a22fe4def1371c115b1d45883a7d79c0fe44a94ec"},
      {1048576 + 12345,
       "6dbf308f22e01e09929d258aec0ecb709c82c3acc5b800072e033fa25703f886"},
  };
  for (const Case& c : cases) {
    const std::string path = "input_" + std::to_string(c.size);
    const std::string bytes = patternBytes(c.size);
    writeFile(path, bytes);
    EXPECT_EQ(crypto.getFileHash(path), c.digest) << c.size << " bytes";
    // The same bytes fed in uneven pieces.
    VsmDigest pieces;
    // Piece sizes grow as 1, 4, 13, 40, 121, 364, 1093, 3280, and the last piece is cut to what
    // remains. For 4096 bytes the first seven pieces cover 1636 bytes and the eighth takes the
    // remaining 2460. For size 0 there is no update at all, so finalHex must give the digest of
    // nothing.
    for (std::size_t at = 0, piece = 1; at < bytes.size(); at += piece, piece = piece * 3 + 1) {
      pieces.update(bytesOf(bytes) + at, std::min(piece, bytes.size() - at));
    }
    EXPECT_EQ(pieces.finalHex(), c.digest) << c.size << " bytes in pieces";
  }
}

TEST_F(CryptoTest, FileDigestOfUnreadablePathIsEmptyAndLogged) {
  // The checks below match substrings of whatever is logged while `log` lives.
  LogCapture log;
  EXPECT_EQ(crypto.getFileHash("missing.bin"), "");
  EXPECT_TRUE(log.contains("file_path path: missing.bin "));
  EXPECT_TRUE(log.contains("Failed to open file: missing.bin"));

  // Neither a directory nor a pipe (which would block the caller for ever)
  // has a digest.
  std::filesystem::create_directory("folder");
  EXPECT_EQ(crypto.getFileHash("folder"), "");
  // The fifo gets owner read/write. Opening it with no writer would wait, so getting "" back at
  // all shows getFileHash does not hang on it.
  ASSERT_EQ(mkfifo("pipe", 0600), 0);
  EXPECT_EQ(crypto.getFileHash("pipe"), "");
}

TEST_F(CryptoTest, XorStringsIsHexOverTheShorterLength) {
  struct Case {
    std::string s1, s2, hex;
  };
  // The two-argument string constructors keep the embedded zero byte, which a plain literal would
  // end at. The first case works as 0x01^0x03 = 02 and 0x02^0x02 = 00, giving "0200". The third
  // byte has no partner and is dropped.
  const std::vector<Case> cases = {
      {"\x01\x02\x03", "\x03\x02", "0200"},
      {std::string("\xff\x80", 2), std::string("\x0f\x00", 2), "f080"},
      {"", "abc", ""},
      {"abc", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(crypto.xorStrings(c.s1, c.s2), c.hex);
  }
  const std::string digest(64, 'a');
  const std::string secret = "1234567890123456789";
  const std::string mixed = crypto.xorStrings(digest, secret);
  // The 19-byte secret bounds the result, so 19 bytes give 38 hex digits. 'a' (0x61) ^ '1' (0x31)
  // is 0x50.
  EXPECT_EQ(mixed.size(), 38u);
  EXPECT_EQ(mixed.substr(0, 4), "5053");  // 'a'^'1', 'a'^'2'
}

TEST_F(CryptoTest, CustomHkdfMatchesRfc5869OverPaddedInputs) {
  struct Case {
    std::string ikm, salt, info, prk, okm;
  };
  // 64 characters, of which only the first 32 enter the derivation, as the second case shows.
  const std::string hex64 =
      "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  const std::string salt64 =
      "fedcba9876543210fedcba9876543210fedcba98765432100123456789ABCDEF";
  const std::string kLongPrk =
      "5a1c4e04c0bdccc3da1e34bf39ec4926dbef0bef28e8a5d44897692c11159fd1";
  const std::string kShortPrk =
      "ff1e45bdb4a00d6e642969a509cc19b3ae73f270cbb3e6d2d80df7a1c9f61501";
  const std::vector<Case> cases = {
      {hex64, salt64, "info", kLongPrk, "e39a71a90b4bcb16"},
      // Only the first 32 bytes count: other tails, other info, same keys.
      {hex64.substr(0, 32) + "tail", salt64.substr(0, 32) + "other suffix",
       "another info", kLongPrk, "e39a71a90b4bcb16"},
      // Short inputs are padded with zero bytes.
      {"hello", "salt", "", kShortPrk, "222e92e0965c0cd8"},
      {std::string("hello") + std::string(27, '\0'),
       std::string("salt") + std::string(28, '\0'), "x", kShortPrk,
       "222e92e0965c0cd8"},
      {"", "", "",
       "33ad0a1c607ec03b09e6cd9893680ce210adf300aa1f2660e1b22e10f170f92a",
       "7721d0327d5b6007"},
  };
  for (const Case& c : cases) {
    Bytes32 prk{};
    // prk starts zeroed and okm is prefilled with 0xAA, so any byte customHKDF writes past the
    // eighth would break the "aa…" check below. 24 untouched bytes show as 48 'a's.
    Bytes32 okm = filled(0xAA);
    crypto.customHKDF(c.ikm, c.salt, c.info, prk.data(), okm.data());
    EXPECT_EQ(toHex(prk.data(), prk.size()), c.prk) << c.ikm;
    EXPECT_EQ(toHex(okm.data(), 8), c.okm) << c.ikm;
    // Only the 8 expanded bytes are written; a zero-filled nonce buffer
    // keeps its 24 trailing zeros.
    EXPECT_EQ(toHex(okm.data() + 8, 24), std::string(48, 'a')) << c.ikm;
  }
}

TEST_F(CryptoTest, DataRoundTripsInLibsodiumCombinedForm) {
  const std::string plaintext = "1,123;2,456;3,789;4,1011;";
  Shared::EncryptedSplitKeysPts points;
  EXPECT_EQ(crypto.encryptData(plaintext, ENCRYPT_SPLITKEYS_PTS, &points,
                               key.data(), nonce.data()),
            0);
  const std::string& ciphertext = points.data();
  // AEGIS-256 in combined form is the ciphertext the length of the plaintext, followed by a
  // 32-byte tag.
  ASSERT_EQ(ciphertext.size(), plaintext.size() + 32);
  EXPECT_EQ(crypto.decryptData(ciphertext, key.data(), nonce.data()), plaintext);

  // The wire form peers rely on: AEGIS-256 test vector 1 of the CFRG
  // draft (no additional data, 256-bit tag behind the ciphertext).
  Bytes32 vectorKey{}, vectorNonce{};
  // Key and nonce are zero except for the bytes the vector sets.
  vectorKey[0] = 0x10;
  vectorKey[1] = 0x01;
  vectorNonce[0] = 0x10;
  vectorNonce[2] = 0x02;
  Shared::EncryptedSplitKeysPts vector;
  crypto.encryptData(std::string(16, '\0'), ENCRYPT_SPLITKEYS_PTS, &vector,
                     vectorKey.data(), vectorNonce.data());
  EXPECT_EQ(toHex(bytesOf(vector.data()), vector.data().size()),
            "754fc3d8c973246dcc6d741412a4b236"
            "1181a1d18091082bf0266f66297d167d2e68b845f61a3b0527d31fc7b7b89f13");
  EXPECT_EQ(crypto.decryptData(vector.data(), vectorKey.data(),
                               vectorNonce.data()),
            std::string(16, '\0'));

  // ENCRYPT_HASH must go with an EncryptedFileHash message; pairing it with another class is
  // refused in the next test.
  Shared::EncryptedFileHash hash;
  crypto.encryptData("digest", ENCRYPT_HASH, &hash, key.data(), nonce.data());
  EXPECT_EQ(crypto.decryptData(hash.data(), key.data(), nonce.data()), "digest");

  // Empty plaintext: the tag alone.
  crypto.encryptData("", ENCRYPT_SPLITKEYS_PTS, &points, key.data(),
                     nonce.data());
  EXPECT_EQ(points.data().size(), 32u);
  EXPECT_EQ(crypto.decryptData(points.data(), key.data(), nonce.data()), "");
}

// Three refused requests: type value 3, ENCRYPT_HASH aimed at a split-points message, and a null
// message. The return stays 0 for each of them, so only the log count and the untouched "before"
// tell the refusal apart from success.
TEST_F(CryptoTest, EncryptDataLeavesTheMessageAloneOnAnInvalidRequest) {
  LogCapture log;
  Shared::EncryptedSplitKeysPts points;
  points.set_data("before");
  EXPECT_EQ(crypto.encryptData("text", static_cast<encryptWhat_t>(3), &points,
                               key.data(), nonce.data()),
            0);
  // A message of another class than the type names is refused too.
  EXPECT_EQ(crypto.encryptData("text", ENCRYPT_HASH, &points, key.data(),
                               nonce.data()),
            0);
  EXPECT_EQ(crypto.encryptData("text", ENCRYPT_SPLITKEYS_PTS, nullptr,
                               key.data(), nonce.data()),
            0);
  EXPECT_EQ(points.data(), "before");
  EXPECT_EQ(log.count("Invalid encryption request"), 3);
}

TEST_F(CryptoTest, AnyAlterationOrAnotherNonceFailsVerification) {
  Shared::EncryptedSplitKeysPts points;
  crypto.encryptData("secret text", ENCRYPT_SPLITKEYS_PTS, &points, key.data(),
                     nonce.data());
  const std::string good = points.data();
  // Prewritten so that a failed decryptFile which truncated or replaced the output would be caught
  // at the end.
  writeFile("out.txt", "earlier open");

  std::vector<std::string> bad;
  // Flips the lowest bit of each byte in turn, covering every ciphertext byte and every tag byte.
  for (std::size_t i = 0; i < good.size(); ++i) {
    std::string flipped = good;
    flipped[i] = static_cast<char>(flipped[i] ^ 0x01);
    bad.push_back(flipped);
  }
  bad.push_back(good.substr(0, 31));  // shorter than a tag
  bad.push_back("");
  bad.push_back(good.substr(0, good.size() - 1));
  for (const std::string& ciphertext : bad) {
    EXPECT_EQ(crypto.decryptData(ciphertext, key.data(), nonce.data()), "");
    EXPECT_EQ(crypto.decryptFile(ciphertext, "out.txt", key.data(),
                                 nonce.data()),
              -1);
  }
  // The data call uses a wrong nonce and the file call uses a wrong key, so each path is checked
  // against a different mismatch.
  const Bytes32 otherNonce = filled(0x18);
  const Bytes32 otherKey = filled(0x43);
  LogCapture log;
  EXPECT_EQ(crypto.decryptData(good, key.data(), otherNonce.data()), "");
  EXPECT_EQ(crypto.decryptFile(good, "out.txt", otherKey.data(), nonce.data()),
            -1);
  EXPECT_TRUE(log.contains("Data decryption failed!"));
  EXPECT_TRUE(log.contains("File decryption failed!"));

  // No failed verification ever emptied or replaced the earlier output.
  EXPECT_EQ(readFile("out.txt"), "earlier open");
  // A name that did not exist must not be created by a decryption that fails.
  EXPECT_FALSE(std::filesystem::exists("never.txt"));
  EXPECT_EQ(crypto.decryptFile(bad[0], "never.txt", key.data(), nonce.data()),
            -1);
  EXPECT_FALSE(std::filesystem::exists("never.txt"));
}

TEST_F(CryptoTest, FilesRoundTripThroughThePayload) {
  // Size 0 checks the tag-only payload through the file paths; 5000 is a plain multi-block case.
  for (const std::size_t size : {std::size_t{0}, std::size_t{5000}}) {
    const std::string content = patternBytes(size);
    writeFile("plain.bin", content);
    EncryptedPayload payload;
    // Stale bytes that must be replaced, not appended to. The exact size check below catches
    // either outcome.
    payload.set_data("stale bytes that must go");
    ASSERT_EQ(crypto.encryptFile("plain.bin", &payload, key.data(),
                                 nonce.data()),
              0);
    ASSERT_EQ(payload.data().size(), size + 32);

    // An earlier, longer file under the same name; overwriting only its front would leave a tail
    // that breaks the equality check.
    writeFile("opened.bin", "an earlier, longer output of the same name");
    ASSERT_EQ(crypto.decryptFile(payload.data(), "opened.bin", key.data(),
                                 nonce.data()),
              0);
    EXPECT_EQ(readFile("opened.bin"), content) << size << " bytes";
    EXPECT_EQ(crypto.decryptData(payload.data(), key.data(), nonce.data()),
              content);

    // In place, the same bytes both ways.
    std::string buffer = content + std::string(32, '\0');
    unsigned char* bytes = reinterpret_cast<unsigned char*>(buffer.data());
    crypto.encryptInPlace(bytes, size, key.data(), nonce.data());
    EXPECT_EQ(buffer, payload.data()) << size << " bytes";
    // Decryption in place takes the full length including the tag, and leaves the plaintext in the
    // first `size` bytes.
    ASSERT_TRUE(crypto.decryptInPlace(bytes, buffer.size(), key.data(), nonce.data()));
    EXPECT_EQ(buffer.substr(0, size), content) << size << " bytes";
    buffer = payload.data();
    buffer[0] ^= 1;
    EXPECT_FALSE(crypto.decryptInPlace(bytes, buffer.size(), key.data(), nonce.data()));
  }
}

// The output is written whole under another name and renamed into place:
// whatever held the name is replaced, never written through or emptied, and
// a write that fails leaves it as it was.
TEST_F(CryptoTest, DecryptFileReplacesTheOutputWithoutFollowingALink) {
  const std::string plain = patternBytes(64 * 1024);
  EncryptedPayload payload;
  writeFile("plain.bin", plain);
  ASSERT_EQ(crypto.encryptFile("plain.bin", &payload, key.data(), nonce.data()), 0);
  // A second folder, away from the working one, holds the link's target so that writing through
  // the link would be visible.
  ScratchDir outside(false);
  writeFile(outside.path() / "target.txt", "outside the folder");
  std::filesystem::create_directory("out");
  // out/opened.bin starts as a link to the outside file.
  std::filesystem::create_symlink(outside.path() / "target.txt", "out/opened.bin");
  const auto decrypt = [&] {
    return crypto.decryptFile(payload.data(), "out/opened.bin", key.data(), nonce.data());
  };

  // The 16 KiB file-size limit makes the 64 KiB output fail partway. Afterwards the link must
  // still be in place.
  EXPECT_EQ(runWithFileSizeLimit(16 * 1024, decrypt), 255);  // -1
  EXPECT_TRUE(std::filesystem::is_symlink("out/opened.bin"));
  ASSERT_EQ(decrypt(), 0);
  // The successful write replaced the link with a regular file and left the outside target as it
  // was.
  EXPECT_FALSE(std::filesystem::is_symlink("out/opened.bin"));
  EXPECT_EQ(readFile("out/opened.bin"), plain);
  EXPECT_EQ(readFile(outside.path() / "target.txt"), "outside the folder");
  // Exactly one entry in out means no temporary file was left behind by either the failed run or
  // the successful one.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator("out"),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(CryptoTest, UnreadableInputOrOutputFails) {
  LogCapture log;
  EncryptedPayload payload;
  payload.set_data("kept");
  // Each of the three refused inputs (a missing file, a folder, a null payload) returns -1, and
  // the earlier payload data survives.
  EXPECT_EQ(crypto.encryptFile("missing.bin", &payload, key.data(),
                               nonce.data()),
            -1);
  EXPECT_TRUE(log.contains("Failed to open input files"));
  std::filesystem::create_directory("folder");
  EXPECT_EQ(crypto.encryptFile("folder", &payload, key.data(), nonce.data()),
            -1);
  EXPECT_EQ(payload.data(), "kept");
  writeFile("plain.bin", "x");
  EXPECT_EQ(crypto.encryptFile("plain.bin", nullptr, key.data(), nonce.data()),
            -1);

  Shared::EncryptedSplitKeysPts points;
  crypto.encryptData("x", ENCRYPT_SPLITKEYS_PTS, &points, key.data(),
                     nonce.data());
  // The output's parent folders do not exist, so the output cannot be opened.
  EXPECT_EQ(crypto.decryptFile(points.data(), "no/such/dir/out.bin",
                               key.data(), nonce.data()),
            -1);
  EXPECT_TRUE(log.contains("Failed to open output files"));
}

TEST_F(CryptoTest, RandomStringsHaveTheAskedLength) {
  EXPECT_EQ(crypto.generateRandomString(0), "");
  const std::string a = crypto.generateRandomString(64);
  const std::string b = crypto.generateRandomString(64);
  EXPECT_EQ(a.size(), 64u);
  // With 64 random characters, two equal draws would be vanishingly unlikely.
  EXPECT_NE(a, b);
}

}  // namespace
