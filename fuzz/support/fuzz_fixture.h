// The key material and the protected file that the fuzz targets' state is
// built from, kept in fuzz/fixtures/ so that the checked-in seeds (a genuine
// container, messages carrying genuinely encrypted points) match it.
//
// fuzz/fixtures/ holds the images, the protected file, its container and
// "state.txt": one "key=value" line for each field below. make_seeds.cpp
// writes it from a real protect; the targets read it.
#ifndef VSM_FUZZ_FIXTURE_H_
#define VSM_FUZZ_FIXTURE_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "vsm_file_keys.h"

struct VsmFuzzFixture {
  VsmKdfRecord record;  // all but `path`, which depends on where images lie
  std::vector<std::pair<std::string, std::string>> images;  // name, PNG bytes
  std::string plainName;       // the protected file
  std::string plainBytes;
  std::string containerName;   // its container
  std::string containerBytes;
  std::string digest;          // of the protected file
  uint64_t secret = 0;
  std::string ownerPoints;     // points 1 to 4, split-points text
  std::string allPoints;       // points 1 to 8
};

// Reads the fixture from `folder`; ends the process with a message when it
// is incomplete.
VsmFuzzFixture vsmLoadFuzzFixture(const std::string& folder);
// Writes it into `folder`, which must exist. False when a write failed.
bool vsmSaveFuzzFixture(const VsmFuzzFixture& fixture, const std::string& folder);

// The points the container holds (5 to 8): all points after the owner's.
std::string vsmFuzzPeerPoints(const VsmFuzzFixture& fixture);

// The owner's points as a split-key message carries them, encrypted under
// the metadata key of `record` (whose `path` must name the images).
std::string vsmFuzzEncryptedOwnerPoints(const VsmFuzzFixture& fixture,
                                        const VsmKdfRecord& record);

// The folder of the checked-in fixture, set by the build.
const char* vsmFuzzFixtureFolder();

#endif  // VSM_FUZZ_FIXTURE_H_
