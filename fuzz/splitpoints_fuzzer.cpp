// The split-points text parser and the rebuild of a secret from points.
//
// Input: byte 0 is the number of points the leading text must hold (0 to 4,
// the rest of the byte ignored); the rest is a split-points text, or two
// separated by a line break: the points that lead (the owner's) and the
// container's.
//
// Invariants: nothing reaches beyond the arrays (the sanitizers watch);
// reconstructSecret gives the decimal text of a value in [0, p-1];
// vsmRebuildSecret, when it accepts, gives the value that parsing and
// reconstructing the same points gives, and it is a secret within signed 64
// bits. And, with a secret and an order of points drawn from the input's
// bytes, any four points of a fresh split rebuild exactly that secret.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_checks.h"
#include "fuzz_sandbox.h"
#include "vsm_container.h"
#include "vsm_splitkeys.h"

namespace {

// The decimal text of the secret that the first four points of `text` give.
std::string reconstructed(const std::string& text) {
  VsmSplitKeys splitKeys;
  SplitShares xs, ys;
  splitKeys.splitSplitKeysPointsString(text, xs, ys);
  std::string secret;
  splitKeys.reconstructSecret(xs, ys, secret);
  MpzInt value, prime;
  prime.setDecimal(VsmSplitKeys::primeField);
  if (!value.setDecimal(secret) || mpz_cmp(value.get(), prime.get()) >= 0) {
    vsmFuzzFail("reconstructSecret gave \"%s\" for \"%s\"", secret.c_str(), text.c_str());
  }
  return secret;
}

void checkRebuild(const std::string& leading, const std::string& container, int minLeading) {
  uint64_t secret = 0;
  if (!vsmRebuildSecret(leading, container, minLeading, secret)) return;
  const std::string text = vsmUpToNul(leading) + vsmUpToNul(container);
  if (secret > static_cast<uint64_t>(INT64_MAX) || std::to_string(secret) != reconstructed(text)) {
    vsmFuzzFail("vsmRebuildSecret gave %llu for \"%s\"", static_cast<unsigned long long>(secret),
                text.c_str());
  }
}

// Splits a secret drawn from the bytes and rebuilds it from four distinct
// points, in an order drawn from the bytes too.
void checkRoundTrip(const uint8_t* data, size_t size) {
  uint64_t raw = 0;
  std::memcpy(&raw, data, std::min(size, sizeof raw));
  const uint64_t span = VsmSplitKeys::maxSplitKeys - VsmSplitKeys::minSplitKeys + 1;
  const uint64_t secret = VsmSplitKeys::minSplitKeys + raw % span;
  VsmSplitKeys splitKeys;
  SplitShares xs, ys;
  splitKeys.getPeerSplitKeysShares(secret, xs, ys);
  std::size_t order[VSM_SPLIT_POINTS] = {0, 1, 2, 3, 4, 5, 6, 7};
  for (std::size_t i = 0; i < VSM_SPLIT_POINTS; ++i) {  // a shuffle led by the bytes
    const std::size_t pick = i + (size > 8 + i ? data[8 + i] : 0) % (VSM_SPLIT_POINTS - i);
    std::swap(order[i], order[pick]);
  }
  std::string points;
  for (std::size_t i = 0; i < VSM_SPLIT_THRESHOLD; ++i) {
    points += splitKeys.makeSplitPointsText(xs, ys, order[i], 1);
  }
  uint64_t rebuilt = 0;
  if (!vsmRebuildSecret(points, "", VSM_SPLIT_THRESHOLD, rebuilt) || rebuilt != secret) {
    vsmFuzzFail("points \"%s\" of %llu rebuilt %llu", points.c_str(),
                static_cast<unsigned long long>(secret), static_cast<unsigned long long>(rebuilt));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vsmFuzzConfine();
  vsmFuzzWatchOutput();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return -1;
  const int minLeading = data[0] % (VSM_SPLIT_THRESHOLD + 1);
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t cut = text.find('\n');
  const std::string leading = text.substr(0, cut);
  const std::string container = cut == std::string::npos ? "" : text.substr(cut + 1);

  vsmFuzzNoThrow("the split-points parser", [&] {
    reconstructed(text);
    checkRebuild(leading, container, minLeading);
    checkRoundTrip(data, size);
  });
  vsmFuzzCheckOutside(1000);
  return 0;
}
