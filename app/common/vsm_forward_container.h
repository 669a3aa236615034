// Reading a container that travels through a forward.
//
// The forwarder reads the container it received before it hands a copy on,
// and both the forwarder and the recipient read it again to open it. Both
// rely on the same parts of it: the record name, the digest, the points and
// the stored file name, which becomes a path on the side that opens it.
#ifndef VSM_FORWARD_CONTAINER_H_
#define VSM_FORWARD_CONTAINER_H_

#include <string>

#include "VessomarBlob.pb.h"
#include "vsm_container.h"
#include "vsm_si.h"

// Reads the container at `path` and checks that it can travel and be
// opened: a ".vsm" name, a file that parses, a record name, a digest as
// the program writes one, points, and a stored file name that is a plain
// file name. `fields` gets every field but the payload, whose bytes
// `ciphertext` leaves where they lie until an open needs them. False, with
// a severity-1 line, otherwise.
bool vsmReadForwardedContainer(const SystemInstance& si, const std::string& path, Blob& fields,
                               VsmCiphertext& ciphertext);

// The record name the container names: its first `kdfs` entry up to the
// first NUL character.
std::string vsmContainerRecordName(const Blob& blob);

#endif  // VSM_FORWARD_CONTAINER_H_
