// Secret, Shamir split points, reconstruction and the split-points text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "log_capture.h"
#include "vsm_splitkeys.h"

namespace {

// Marks every entry with one value so entries a parse leaves alone can be told apart.
void setAll(SplitShares& shares, unsigned long value) {
  for (MpzInt& entry : shares) {
    mpz_set_ui(entry.get(), value);
  }
}

struct Split {
  SplitShares x, y;
};

class SplitKeysTest : public testing::Test {
 protected:
  // The secret rebuilt from the points at the given indices, in that order.
  std::string rebuild(const Split& split, const std::vector<std::size_t>& at) {
    SplitShares x, y;
    for (std::size_t i = 0; i < at.size(); ++i) {
      mpz_set(x[i].get(), split.x[at[i]].get());
      mpz_set(y[i].get(), split.y[at[i]].get());
    }
    std::string secret;
    keys.reconstructSecret(x, y, secret);
    return secret;
  }

  VsmSplitKeys keys;
};

TEST_F(SplitKeysTest, PrimeIsTwoToThe128Plus51) {
  MpzInt expected, prime;
  mpz_ui_pow_ui(expected.get(), 2, 128);
  mpz_add_ui(expected.get(), expected.get(), 51);
  // The field's decimal text must equal 2^128 + 51 computed by GMP itself.
  ASSERT_TRUE(prime.setDecimal(VsmSplitKeys::primeField));
  EXPECT_EQ(mpz_cmp(prime.get(), expected.get()), 0);
}

TEST_F(SplitKeysTest, SecretsAreDrawnInRange) {
  for (int i = 0; i < 1000; ++i) {
    const uint64_t secret = keys.generateRandomTopSecret();
    EXPECT_GE(secret, VsmSplitKeys::minSplitKeys);
    EXPECT_LE(secret, VsmSplitKeys::maxSplitKeys);
  }
}

TEST_F(SplitKeysTest, EveryFourDistinctPointsGiveTheSecretBack) {
  MpzInt prime;
  prime.setDecimal(VsmSplitKeys::primeField);
  for (const uint64_t secret :
       {VsmSplitKeys::minSplitKeys, VsmSplitKeys::maxSplitKeys,
        uint64_t{4611686018427387904ULL}, keys.generateRandomTopSecret()}) {
    Split split;
    keys.getPeerSplitKeysShares(secret, split.x, split.y);
    // The x coordinates are 1 to 8 in order, and each y is reduced into [0, prime).
    for (std::size_t i = 0; i < VSM_SPLIT_POINTS; ++i) {
      EXPECT_EQ(mpz_cmp_ui(split.x[i].get(), i + 1), 0);
      EXPECT_GE(mpz_sgn(split.y[i].get()), 0);
      EXPECT_LT(mpz_cmp(split.y[i].get(), prime.get()), 0);
    }
    const std::string expected = std::to_string(secret);
    int subsets = 0;
    // Visits every index set a < b < c < d out of 0 to 7, which is the 70 four-point subsets.
    for (std::size_t a = 0; a < 8; ++a)
      for (std::size_t b = a + 1; b < 8; ++b)
        for (std::size_t c = b + 1; c < 8; ++c)
          for (std::size_t d = c + 1; d < 8; ++d) {
            ASSERT_EQ(rebuild(split, {a, b, c, d}), expected);
            ++subsets;
          }
    EXPECT_EQ(subsets, 70);
    EXPECT_EQ(rebuild(split, {7, 2, 5, 0}), expected);  // any order

    // Through all eight points the degree-3 polynomial is still the same.
    MpzInt rebuilt;
    // The overload taking an explicit prime, here fed all eight points at once.
    keys.reconstructSecret(rebuilt, split.x, split.y, prime);
    EXPECT_EQ(rebuilt.toDecimal(), expected);
  }
}

// One point and a guessable polynomial would give the secret away; nothing
// about either may follow from the second in which the file was protected.
TEST_F(SplitKeysTest, SecretsAndCoefficientsOfTwoSplitsInOneSecondDiffer) {
  EXPECT_NE(keys.generateRandomTopSecret(), keys.generateRandomTopSecret());

  const uint64_t secret = 5555555555555555555ULL;
  Split one, other;
  keys.getPeerSplitKeysShares(secret, one.x, one.y);
  keys.getPeerSplitKeysShares(secret, other.x, other.y);
  for (std::size_t i = 0; i < VSM_SPLIT_POINTS; ++i) {
    EXPECT_NE(mpz_cmp(one.y[i].get(), other.y[i].get()), 0) << "point " << i + 1;
  }
}

TEST_F(SplitKeysTest, PointsOfAnotherSplitDoNotGiveTheSecret) {
  const uint64_t secret = 1234567890123456789ULL;
  Split one, other;
  keys.getPeerSplitKeysShares(secret, one.x, one.y);
  keys.getPeerSplitKeysShares(secret + 1, other.x, other.y);
  // Indices 2 and 3 keep x = 3 and 4 but take the other split's y values, so the interpolation
  // runs through foreign points.
  for (std::size_t i = 2; i < 4; ++i) {  // mix in two foreign points
    mpz_set(one.y[i].get(), other.y[i].get());
  }
  EXPECT_NE(rebuild(one, {0, 1, 2, 3}), std::to_string(secret));
}

TEST_F(SplitKeysTest, OwnerAndPeerTextsParseBackIntoTheSplit) {
  const uint64_t secret = 8765432109876543210ULL;
  Split split;
  keys.getPeerSplitKeysShares(secret, split.x, split.y);
  // The arguments are first index and count: the owner text holds points 1–4, the peer text points
  // 5–8, and the two concatenated must equal the text of all eight.
  const std::string owner = keys.makeSplitPointsText(split.x, split.y, 0, 4);
  const std::string peer = keys.makeSplitPointsText(split.x, split.y, 4, 4);
  const std::string all = keys.makeSplitPointsText(split.x, split.y, 0, 8);
  EXPECT_EQ(owner + peer, all);
  std::string expected;  // formatted by GMP itself, not by our code
  for (std::size_t i = 0; i < 4; ++i) {
    char* y = mpz_get_str(nullptr, 10, split.y[i].get());
    expected += std::to_string(i + 1) + "," + y + ";";
    std::free(y);
  }
  EXPECT_EQ(owner, expected);

  Split parsed;
  keys.splitSplitKeysPointsString(owner + peer, parsed.x, parsed.y);
  for (std::size_t i = 0; i < VSM_SPLIT_POINTS; ++i) {
    EXPECT_EQ(mpz_cmp(parsed.x[i].get(), split.x[i].get()), 0) << i;
    EXPECT_EQ(mpz_cmp(parsed.y[i].get(), split.y[i].get()), 0) << i;
  }
  std::string rebuilt;
  keys.reconstructSecret(parsed.x, parsed.y, rebuilt);
  EXPECT_EQ(rebuilt, std::to_string(secret));

  // The peer's points alone rebuild it too.
  Split fromPeer;
  // The peer's four pieces fill entries 0 to 3, since a piece's position picks the entry; their x
  // values are still 5 to 8.
  keys.splitSplitKeysPointsString(peer, fromPeer.x, fromPeer.y);
  keys.reconstructSecret(fromPeer.x, fromPeer.y, rebuilt);
  EXPECT_EQ(rebuilt, std::to_string(secret));
}

TEST_F(SplitKeysTest, SplitYieldsThePiecesBetweenMatches) {
  struct Case {
    std::string text;
    std::vector<std::string> pieces;
  };
  const std::vector<Case> cases = {
      {"1,2;3,4;", {"1,2", "3,4"}},  // a final ";" adds no piece
      {"1,2;3,4", {"1,2", "3,4"}},
      {";;a", {"", "", "a"}},
      {"", {""}},
      {"abc", {"abc"}},
  };
  for (const Case& c : cases) {
    // A trailing ";" adds no piece, yet an empty text gives one empty piece and leading delimiters
    // give empty pieces. A "(" delimiter leaves the text whole.
    EXPECT_EQ(keys.split(c.text, ";"), c.pieces) << c.text;
  }
  EXPECT_EQ(keys.split("a;b", "("), std::vector<std::string>{"a;b"});
}

// Entries the text cannot set keep the 99 they held; nothing beyond the
// arrays is touched.
TEST_F(SplitKeysTest, MalformedTextsLeaveTheirEntriesAsTheyWere) {
  struct Case {
    std::string text;
    std::vector<long> xs;  // expected x of entries 0..7 (99: untouched)
  };
  const long u = 99;
  // A piece at position i sets entry i only when it reads "x,y" with both parts plain digits:
  // signs, letters, spaces or a missing part leave it alone. Pieces past the eighth are ignored,
  // and a third part is dropped.
  const std::vector<Case> cases = {
      {"", {u, u, u, u, u, u, u, u}},
      {"1,11;2,22;3,33;4,44;", {1, 2, 3, 4, u, u, u, u}},
      {"1,11;2;3,33;", {1, u, 3, u, u, u, u, u}},     // piece without ","
      {"1,11;2,;3,33", {1, u, 3, u, u, u, u, u}},     // no y
      {"x,11;2,2a;-3,33;4,+4;", {u, u, u, u, u, u, u, u}},
      {" 1,11;2, 22;", {u, u, u, u, u, u, u, u}},     // no spaces
      {";;5,55;", {u, u, 5, u, u, u, u, u}},
      {"1,1;2,2;3,3;4,4;5,5;6,6;7,7;8,8;9,9;10,10;",
       {1, 2, 3, 4, 5, 6, 7, 8}},
      {"1,11,111;", {1, u, u, u, u, u, u, u}},       // extra parts ignored
  };
  for (const Case& c : cases) {
    Split split;
    setAll(split.x, 99);
    setAll(split.y, 99);
    keys.splitSplitKeysPointsString(c.text, split.x, split.y);
    for (std::size_t i = 0; i < VSM_SPLIT_POINTS; ++i) {
      EXPECT_EQ(mpz_get_si(split.x[i].get()), c.xs[i]) << c.text << " #" << i;
      // Only untouched entries have their y checked, since set entries carry varied y values.
      if (c.xs[i] == u) {
        EXPECT_EQ(mpz_get_si(split.y[i].get()), u) << c.text << " #" << i;
      }
    }
  }
}

TEST_F(SplitKeysTest, MalformedOwnerPointsRebuildNoValidSecret) {
  const uint64_t secret = 1111111111111111111ULL;
  Split split;
  keys.getPeerSplitKeysShares(secret, split.x, split.y);
  const std::string peer = keys.makeSplitPointsText(split.x, split.y, 4, 4);
  // "4;" replaces the fourth owner point with a piece the parser skips.
  const std::vector<std::string> owners = {
      "garbage;",
      keys.makeSplitPointsText(split.x, split.y, 0, 3) + "4;",  // bad piece
      "1,5;1,6;2,7;3,8;",                                  // repeated x
  };
  for (const std::string& owner : owners) {
    Split parsed;
    keys.splitSplitKeysPointsString(owner + peer, parsed.x, parsed.y);
    std::string rebuilt;
    keys.reconstructSecret(parsed.x, parsed.y, rebuilt);
    EXPECT_NE(rebuilt, std::to_string(secret)) << owner;
  }

  LogCapture log;
  Split repeated;
  keys.splitSplitKeysPointsString("1,5;1,6;2,7;3,8;", repeated.x, repeated.y);
  std::string rebuilt;
  keys.reconstructSecret(repeated.x, repeated.y, rebuilt);
  // Points repeating an x give "0" and a log line instead of a secret.
  EXPECT_EQ(rebuilt, "0");
  EXPECT_TRUE(log.contains("repeat an x coordinate"));
}

}  // namespace
