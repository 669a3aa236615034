// What makes a container damaged.
//
// Beside its ciphertext a container carries its file's digest, the name of
// the key-derivation record it was protected under, the name of that
// record's key-material image and the points 5 to 8 of its secret. Only the
// digest and the ciphertext prove themselves when the file is opened: the
// keys come from the record that the row opening the container names, and
// from the images that record lists, so a changed name would otherwise go
// unnoticed. A container is sound only when everything it carries is what
// opens it; one that differs anywhere is damaged, and every open and every
// forward refuses it with a severity-1 line "Container <path> is damaged:
// <what>".
#ifndef VSM_CONTAINER_CHECK_H_
#define VSM_CONTAINER_CHECK_H_

#include <cstdint>
#include <optional>
#include <string>

#include "VessomarBlob.pb.h"
#include "vsm_file_keys.h"

// Whether the container carries its digest as the program writes one, 64
// lowercase hexadecimal characters; false, logged as damage, otherwise.
bool vsmContainerDigestSound(const Blob& fields, const std::string& path);

// Whether the container names what opens it: exactly one record name,
// `rowRecordName` (the record that the row opening the container names),
// and exactly one image name, the key-material image of `record`, the
// record of that name as this side holds it (not held: an empty `ikm`).
// False, logged as damage, otherwise.
bool vsmContainerNamesMatch(const Blob& fields, const std::string& rowRecordName,
                            const VsmKdfRecord& record, const std::string& path);

// The secret that the container's own points, decrypted under
// `metadataKey`, rebuild without any other point: how a forward's
// recipient opens it. Nothing, logged as damage, when they do not decrypt
// or rebuild no secret.
std::optional<uint64_t> vsmContainerPointsSecret(const Blob& fields, const VsmKeyNonce& metadataKey,
                                                 const std::string& path);

// Whether the container's own points rebuild `secret`, the secret that
// opens it here; false, logged, otherwise (the container is damaged, or the
// points that gave `secret` are).
bool vsmContainerPointsRebuild(const Blob& fields, const VsmKeyNonce& metadataKey, uint64_t secret,
                               const std::string& path);

#endif  // VSM_CONTAINER_CHECK_H_
