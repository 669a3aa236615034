// Shamir secret sharing over 2^128+51 and the split-points text.

// GCC 12 under -fsanitize=address wrongly reports members of std::function
// inside <regex> as maybe uninitialised; the pragma has to precede every
// include to reach those header lines.
#if defined(__SANITIZE_ADDRESS__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "vsm_splitkeys.h"

#include <sodium.h>

#include <algorithm>
#include <exception>
#include <regex>

#include "vsm_logging.h"

// The secret goes through mpz_set_ui, which takes an unsigned long, so this assert keeps a 64-bit
// secret from being truncated.
static_assert(sizeof(unsigned long) >= sizeof(uint64_t),
              "a secret is handed to GMP as one unsigned long");

namespace {

// GMP's default generator, cleared with its owner.
class GmpRandState {
 public:
  // The state is cleared once, by the destructor, which is why copying is deleted.
  GmpRandState() { gmp_randinit_default(state_); }
  ~GmpRandState() { gmp_randclear(state_); }
  GmpRandState(const GmpRandState&) = delete;
  GmpRandState& operator=(const GmpRandState&) = delete;

  // gmp_randstate_t is an array type, so this pointer is what the GMP calls take.
  __gmp_randstate_struct* get() { return state_; }

 private:
  gmp_randstate_t state_;
};

// The seed of the polynomial's generator. GMP's generator is seeded with
// all of it, and the secret is only as safe as the coefficients are
// unpredictable: a single point and the seed give the secret away.
constexpr std::size_t kCoefficientSeedBytes = 32;

// A value uniform in [0, bound], by rejection: accepting only draws below
// the largest multiple of bound + 1 keeps the remainder unbiased.
uint64_t uniformUpTo(uint64_t bound) {
  // bound + 1 is at least 1, since the caller's static_assert keeps bound below 2^64 - 1.
  const uint64_t span = bound + 1;  // never 0: bound < 2^64 - 1 here
  // In a small example with draws 0..9 and span 4, the limit is 9 - 9 % 4 = 8. Draws 0..7 are
  // kept, giving each remainder twice.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % span;
  uint64_t draw = 0;
  do {
    randombytes_buf(&draw, sizeof(draw));
  } while (draw >= limit);
  return draw % span;
}

void setPrime(MpzInt& prime) {
  // primeField is decimal text; every rebuild must use the same prime the shares were made with.
  mpz_set_str(prime.get(), VsmSplitKeys::primeField, 10);
}

// Only ASCII digits pass, and leading zeros are allowed. Signs, spaces and "" are refused.
bool isDecimal(const std::string& text) {
  if (text.empty()) {
    return false;
  }
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

}  // namespace

// mpz_sizeinbase may overstate by one, and the buffer is then cut to what was written. For 255 it
// reports 3, the buffer holds 5, and 3 characters remain.
std::string MpzInt::toDecimal() const {
  // Digits, a possible sign and the terminating zero.
  std::string text(mpz_sizeinbase(value_, 10) + 2, '\0');
  const int written = gmp_snprintf(text.data(), text.size(), "%Zd", value_);
  // A negative return means formatting failed, and "" is returned.
  text.resize(written > 0 ? static_cast<std::size_t>(written) : 0);
  return text;
}

// A value that is refused leaves value_ unchanged.
bool MpzInt::setDecimal(const std::string& text) {
  // GMP alone would also take signs and white space.
  if (!isDecimal(text)) {
    return false;
  }
  return mpz_set_str(value_, text.c_str(), 10) == 0;
}

uint64_t VsmSplitKeys::generateRandomTopSecret() {
  // The span is at least 1 and at most 2^64 - 1, as uniformUpTo requires. The result lies in
  // [minSplitKeys, maxSplitKeys] inclusive.
  static_assert(maxSplitKeys - minSplitKeys < UINT64_MAX);
  return minSplitKeys + uniformUpTo(maxSplitKeys - minSplitKeys);
}

void VsmSplitKeys::getPeerSplitKeysShares(uint64_t topSecret,
                                          SplitShares& shares_x,
                                          SplitShares& shares_y) {
  GmpRandState state;
  {
    unsigned char bytes[kCoefficientSeedBytes];
    randombytes_buf(bytes, sizeof(bytes));
    MpzInt seed;
    // The 32 bytes are read most significant first, one byte per word, into a single integer that
    // seeds GMP.
    mpz_import(seed.get(), sizeof(bytes), 1, 1, 0, 0, bytes);
    sodium_memzero(bytes, sizeof(bytes));
    gmp_randseed(state.get(), seed.get());
  }

  MpzInt prime;
  setPrime(prime);
  MpzInt secret;
  mpz_set_ui(secret.get(), static_cast<unsigned long>(topSecret));
  generateShares(shares_x, shares_y, secret, prime, state.get());
}

// Draws every coefficient in [0, prime), then puts the secret in coeffs[0], so f(0) is the secret.
// Shares are taken at x = 1..n and never at 0, which would be the secret itself. The polynomial
// has degree VSM_SPLIT_THRESHOLD - 1, so any VSM_SPLIT_THRESHOLD shares determine it.
void VsmSplitKeys::generateShares(std::span<MpzInt> shares_x,
                                  std::span<MpzInt> shares_y,
                                  const MpzInt& secret, const MpzInt& prime,
                                  gmp_randstate_t state) {
  std::array<MpzInt, VSM_SPLIT_THRESHOLD> coeffs;
  generateRandomCoefficients(coeffs, prime, state);
  // The value drawn for coeffs[0] is thrown away, but it has still taken its place in the
  // generator's sequence.
  mpz_set(coeffs[0].get(), secret.get());
  // Only as many shares are made as both spans can hold.
  const std::size_t n = std::min(shares_x.size(), shares_y.size());
  for (std::size_t i = 0; i < n; ++i) {
    mpz_set_ui(shares_x[i].get(), static_cast<unsigned long>(i + 1));
    evaluatePolynomial(shares_y[i], coeffs, shares_x[i], prime);
  }
}

void VsmSplitKeys::generateRandomCoefficients(std::span<MpzInt> coeffs,
                                              const MpzInt& prime,
                                              gmp_randstate_t state) {
  for (MpzInt& coeff : coeffs) {
    mpz_urandomm(coeff.get(), state, prime.get());
  }
}

// Horner's rule, reducing after each step. For coefficients {5, 3, 2} (5 + 3x + 2x²) at x = 2:
// start at 2, then 2·2 + 3 = 7, then 7·2 + 5 = 19.
void VsmSplitKeys::evaluatePolynomial(MpzInt& result,
                                      std::span<const MpzInt> coeffs,
                                      const MpzInt& x, const MpzInt& prime) {
  if (coeffs.empty()) {
    mpz_set_ui(result.get(), 0);
    return;
  }
  mpz_set(result.get(), coeffs.back().get());
  // j-- > 0 visits size - 2 down to 0 without the unsigned index wrapping past zero.
  for (std::size_t j = coeffs.size() - 1; j-- > 0;) {
    mpz_mul(result.get(), result.get(), x.get());
    mpz_add(result.get(), result.get(), coeffs[j].get());
    mpz_mod(result.get(), result.get(), prime.get());
  }
}

// Lagrange interpolation at x = 0: each y_i is weighted by Π(-x_j) / Π(x_i - x_j). For (1,7) and
// (2,11): 7·(-2)/(-1) = 14 and 11·(-1)/1 = -11, whose sum 3 is f(0).
void VsmSplitKeys::reconstructSecret(MpzInt& secret,
                                     std::span<const MpzInt> shares_x,
                                     std::span<const MpzInt> shares_y,
                                     const MpzInt& prime) {
  const std::size_t k = std::min(shares_x.size(), shares_y.size());
  MpzInt numerator, denominator, inverse, factor, term;
  mpz_set_ui(secret.get(), 0);
  for (std::size_t i = 0; i < k; ++i) {
    mpz_set_ui(numerator.get(), 1);
    mpz_set_ui(denominator.get(), 1);
    for (std::size_t j = 0; j < k; ++j) {
      if (j == i) {
        continue;
      }
      mpz_neg(factor.get(), shares_x[j].get());
      mpz_mul(numerator.get(), numerator.get(), factor.get());
      // mpz_mod always gives a result in [0, prime), so a negative factor becomes its positive
      // residue.
      mpz_mod(numerator.get(), numerator.get(), prime.get());
      mpz_sub(factor.get(), shares_x[i].get(), shares_x[j].get());
      mpz_mul(denominator.get(), denominator.get(), factor.get());
      mpz_mod(denominator.get(), denominator.get(), prime.get());
    }
    // GMP leaves the inverse undefined when there is none; a defined 0 is
    // what the caller then gets, never a value that depends on chance.
    if (mpz_invert(inverse.get(), denominator.get(), prime.get()) == 0) {
      VSM_LOG(1, "Split points repeat an x coordinate; no secret can be rebuilt");
      mpz_set_ui(secret.get(), 0);
      return;
    }
    mpz_mul(term.get(), shares_y[i].get(), numerator.get());
    mpz_mul(term.get(), term.get(), inverse.get());
    mpz_mod(term.get(), term.get(), prime.get());
    mpz_add(secret.get(), secret.get(), term.get());
    mpz_mod(secret.get(), secret.get(), prime.get());
  }
}

void VsmSplitKeys::reconstructSecret(const SplitShares& shares_x,
                                     const SplitShares& shares_y,
                                     std::string& top_secret) {
  MpzInt prime;
  setPrime(prime);
  MpzInt secret;
  // span::first requires each list to hold at least VSM_SPLIT_THRESHOLD points. Only that many are
  // used, and any points beyond them are ignored.
  reconstructSecret(secret,
                    std::span<const MpzInt>(shares_x).first(VSM_SPLIT_THRESHOLD),
                    std::span<const MpzInt>(shares_y).first(VSM_SPLIT_THRESHOLD),
                    prime);
  top_secret = secret.toDecimal();
}

// The pieces are the text between matches of regex_str, and adjacent delimiters give an empty
// piece between them. A trailing delimiter adds no empty last piece, so "1,7;2,11;" gives two
// pieces. A pattern that does not compile is logged and yields the whole string as one piece.
std::vector<std::string> VsmSplitKeys::split(const std::string& str,
                                             const std::string& regex_str) {
  try {
    const std::regex delimiter(regex_str, std::regex::ECMAScript);
    return {std::sregex_token_iterator(str.begin(), str.end(), delimiter, -1),
            std::sregex_token_iterator()};
  } catch (const std::exception& e) {
    VSM_LOG(1, "Cannot split at \"%s\": %s", regex_str.c_str(), e.what());
    return {str};
  }
}

// Each point becomes "x,y;", so (1,7) and (2,11) give "1,7;2,11;". Points are taken from index
// first, at most count of them, stopping at the end of shares_x. shares_y must be at least as long
// as shares_x.
std::string VsmSplitKeys::makeSplitPointsText(const SplitShares& shares_x,
                                              const SplitShares& shares_y,
                                              std::size_t first,
                                              std::size_t count) {
  std::string text;
  // Testing i - first < count avoids the overflow that first + count could reach.
  for (std::size_t i = first; i < shares_x.size() && i - first < count; ++i) {
    text += shares_x[i].toDecimal() + "," + shares_y[i].toDecimal() + ";";
  }
  return text;
}

void VsmSplitKeys::splitSplitKeysPointsString(const std::string& input,
                                              SplitShares& shares_x,
                                              SplitShares& shares_y) {
  // The index-th piece fills the index-th slot. Fields after the second are ignored, so "1,2,3"
  // reads as (1,2). shares_y must be at least as long as shares_x.
  const std::vector<std::string> pieces = split(input, ";");
  if (pieces.size() > shares_x.size()) {
    VSM_LOG(2, "%zu split points given, only the first %zu are read",
            pieces.size(), shares_x.size());
  }
  for (std::size_t index = 0; index < pieces.size() && index < shares_x.size();
       ++index) {
    const std::vector<std::string> parts = split(pieces[index], ",");
    MpzInt x, y;
    if (parts.size() < 2 || !x.setDecimal(parts[0]) || !y.setDecimal(parts[1])) {
      VSM_LOG(2, "Split point %zu is malformed and left out", index + 1);
      // A malformed point leaves its slot with the value it had before.
      continue;
    }
    // swap moves the parsed values in without a copy; the old values go to the locals and are
    // freed with them.
    mpz_swap(shares_x[index].get(), x.get());
    mpz_swap(shares_y[index].get(), y.get());
  }
}
