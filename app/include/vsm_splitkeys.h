// VsmSplitKeys: the secret of a protected file and its Shamir split points.
//
// A secret is an unsigned 64-bit integer in [10^18, 9*10^18]. It is split
// into eight shares (points x = 1..8) of a random degree-3 polynomial over the
// prime field p = 2^128+51, so any four points with distinct x give it back.
//
// Split-points text, the form in which points travel and are stored: each
// point as x in decimal, ",", y in decimal, ";" -- nothing else, the last
// point also followed by ";". Numbers carry no sign, leading zeros or
// spaces. Example: "1,123;2,456;".
//
// Protecting side: generateRandomTopSecret, getPeerSplitKeysShares, then
// makeSplitPointsText for the owner's points (x 1..4), the peer's (5..8) and
// all eight. Opening side: fresh SplitShares, splitSplitKeysPointsString on
// the text holding the owner's points first, reconstructSecret (text form),
// then the caller converts the decimal text and checks the range: a text
// that was malformed or belongs to another split rebuilds a value that is
// not a valid secret (it may well need more than 64 bits).
//
// Big integers are GMP integers owned by MpzInt; the eight x and eight y
// entries of a split are SplitShares arrays, initialised to 0 on
// construction and cleared on destruction. The class holds only constants:
// build one on the stack per operation; calls may run on any thread.
// No operation throws.
#ifndef VSM_SPLITKEYS_H_
#define VSM_SPLITKEYS_H_

#include <gmp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

// One GMP integer, initialised to 0 and cleared with its owner.
class MpzInt {
 public:
  MpzInt() { mpz_init(value_); }
  ~MpzInt() { mpz_clear(value_); }
  MpzInt(const MpzInt&) = delete;
  MpzInt& operator=(const MpzInt&) = delete;

  mpz_ptr get() { return value_; }
  mpz_srcptr get() const { return value_; }

  // Decimal text ("%Zd"): a "-" for negatives, no leading zeros.
  std::string toDecimal() const;
  // Sets the value from text made of decimal digits only (at least one).
  // Anything else leaves the value as it was and returns false.
  bool setDecimal(const std::string& text);

 private:
  mpz_t value_;
};

// Number of points of a split, and the number that rebuild its secret.
inline constexpr std::size_t VSM_SPLIT_POINTS = 8;
inline constexpr std::size_t VSM_SPLIT_THRESHOLD = 4;

// The x (or the y) coordinates of a split's points; entry i is point i.
using SplitShares = std::array<MpzInt, VSM_SPLIT_POINTS>;

class VsmSplitKeys {
 public:
  // p = 2^128+51 in decimal.
  static constexpr const char* primeField =
      "340282366920938463463374607431768211507";
  static constexpr uint64_t minSplitKeys = 1000000000000000000ULL;
  static constexpr uint64_t maxSplitKeys = 9000000000000000000ULL;

  // A fresh secret, uniform in [minSplitKeys, maxSplitKeys], from 64-bit
  // draws of libsodium's generator (a draw that would bias the range is
  // drawn again).
  uint64_t generateRandomTopSecret();

  // Splits topSecret: entry i of the arrays becomes the point x = i+1,
  // y = P(i+1) of a polynomial whose coefficients come from GMP's default
  // generator seeded with 256 bits of libsodium's, then a0 = topSecret.
  void getPeerSplitKeysShares(uint64_t topSecret, SplitShares& shares_x,
                              SplitShares& shares_y);

  // Draws the polynomial (a0..a3 uniform in [0, p-1], in that order, then
  // a0 = secret) and fills points x = 1..n, n = the shorter array's length.
  void generateShares(std::span<MpzInt> shares_x, std::span<MpzInt> shares_y,
                      const MpzInt& secret, const MpzInt& prime,
                      gmp_randstate_t state);

  // Fills coeffs[0..size-1] with independent uniform values in [0, p-1], in
  // index order; the polynomial's degree is coeffs.size() - 1.
  void generateRandomCoefficients(std::span<MpzInt> coeffs, const MpzInt& prime,
                                  gmp_randstate_t state);

  // result = P(x) mod p by Horner's rule, P of degree coeffs.size() - 1
  // (0 for no coefficients).
  void evaluatePolynomial(MpzInt& result, std::span<const MpzInt> coeffs,
                          const MpzInt& x, const MpzInt& prime);

  // secret = the value at 0 of the polynomial through the given points
  // (Lagrange; k = the shorter array's length), in [0, p-1]. Two points with
  // the same x leave no inverse: that is logged and secret becomes 0.
  void reconstructSecret(MpzInt& secret, std::span<const MpzInt> shares_x,
                         std::span<const MpzInt> shares_y, const MpzInt& prime);

  // top_secret = the decimal text of the secret rebuilt from the first four
  // entries of the arrays (whatever the others hold).
  void reconstructSecret(const SplitShares& shares_x,
                         const SplitShares& shares_y, std::string& top_secret);

  // The pieces of str between matches of the regular expression (ECMAScript
  // grammar), in order: every piece before a match, empty ones included; the
  // piece after the last match only when not empty; a text without a match
  // as one piece, even an empty one. An invalid expression is logged and
  // gives the whole text as one piece.
  std::vector<std::string> split(const std::string& str,
                                 const std::string& regex_str);

  // The split-points text of `count` points from entry `first` on (the
  // range is cut at the end of the arrays).
  std::string makeSplitPointsText(const SplitShares& shares_x,
                                  const SplitShares& shares_y,
                                  std::size_t first, std::size_t count);

  // Sets entry i of both arrays from the i-th point of a split-points text,
  // i from 0; a final ";" adds no piece. A piece without "," or whose x or y
  // is not a decimal number, and every piece beyond the eighth, leaves its
  // entries as they were (logged at severity 2, the points themselves are
  // never logged); the piece still takes its index. Nothing beyond the
  // arrays is touched.
  void splitSplitKeysPointsString(const std::string& input,
                                  SplitShares& shares_x, SplitShares& shares_y);
};

#endif  // VSM_SPLITKEYS_H_
