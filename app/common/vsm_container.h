// Reading a container file and opening the file inside it.
//
// The owner's open, the peer's open and the open of a forwarded copy differ
// only in where the secret comes from; reading the container, rebuilding a
// secret from split points and placing the plaintext are shared, and live
// here so that all three place files the same way.
#ifndef VSM_CONTAINER_H_
#define VSM_CONTAINER_H_

#include <cstdint>
#include <string>

#include "VessomarBlob.pb.h"
#include "vsm_file_keys.h"

enum class ContainerRead { kOk, kCannotOpen, kCannotParse };

// Parses the whole file at `path` as one Blob. Never throws.
ContainerRead vsmReadContainer(const std::string& path, Blob& blob);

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

// Decrypts the blob's payload under the file key of `record` and `secret`,
// checks it against the blob's digest and places it in `folder` under
// `storedName` (a plain file name the caller has checked). Returns the
// path of the opened file, or "" on every failure (logged at severity 1).
std::string vsmOpenPayload(Blob& blob, const VsmKdfRecord& record, uint64_t secret,
                           const std::string& folder, const std::string& storedName);

#endif  // VSM_CONTAINER_H_
