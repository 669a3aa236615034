/*
 * Keeps the fixture in a folder as a "state.txt" of key=value lines, plus one file each for the
 * images, the protected file and its container. Loading and saving use the same keys, and the
 * image names travel as one space-separated list. The other helpers derive the peers' points by
 * slicing, and the owner's points as an encrypted split-key message carries them.
 */
#include "fuzz_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "Shared.pb.h"
#include "fuzz_checks.h"
#include "fuzz_io.h"
#include "vsm_crypto.h"

namespace {

constexpr const char* kStateFile = "/state.txt";

std::string joinNames(const VsmFuzzFixture& fixture) {
  std::string names;
  for (const auto& [name, bytes] : fixture.images) names += (names.empty() ? "" : " ") + name;
  return names;
}

}  // namespace

const char* vsmFuzzFixtureFolder() { return VSM_FUZZ_FIXTURES; }

VsmFuzzFixture vsmLoadFuzzFixture(const std::string& folder) {
  std::map<std::string, std::string> values;
  std::istringstream lines(vsmFuzzReadFile(folder + kStateFile));
  std::string line;
  while (std::getline(lines, line)) {
    const std::size_t eq = line.find('=');
    // Split at the first '=', so values may contain '='. Lines without one are ignored, and a
    // repeated key keeps its last value.
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  auto take = [&](const char* key) {
    auto it = values.find(key);
    // An absent or empty value ends the set-up.
    if (it == values.end() || it->second.empty()) {
      vsmFuzzSetupFailed("%s%s lacks \"%s\"", folder.c_str(), kStateFile, key);
    }
    return it->second;
  };
  VsmFuzzFixture f;
  f.record.name = take("kdf_name");
  f.record.algo = take("algo");
  f.record.ikm = take("ikm");
  f.record.salt = take("salt");
  f.record.info = take("info");
  std::istringstream names(take("images"));
  // Names are read whitespace-separated, matching joinNames. An unreadable image yields empty
  // bytes, and only the protected file and the container are checked for that.
  for (std::string name; names >> name;) {
    f.images.emplace_back(name, vsmFuzzReadFile(folder + "/" + name));
  }
  f.plainName = take("plain");
  f.plainBytes = vsmFuzzReadFile(folder + "/" + f.plainName);
  f.containerName = take("container");
  f.containerBytes = vsmFuzzReadFile(folder + "/" + f.containerName);
  f.digest = take("digest");
  f.secret = std::strtoull(take("secret").c_str(), nullptr, 10);
  f.ownerPoints = take("owner_points");
  f.allPoints = take("all_points");
  if (f.containerBytes.empty() || f.plainBytes.empty()) {
    vsmFuzzSetupFailed("files missing in %s", folder.c_str());
  }
  return f;
}

bool vsmSaveFuzzFixture(const VsmFuzzFixture& f, const std::string& folder) {
  std::ostringstream state;
  state << "kdf_name=" << f.record.name << "\nalgo=" << f.record.algo << "\nikm=" << f.record.ikm
        << "\nsalt=" << f.record.salt << "\ninfo=" << f.record.info << "\nimages=" << joinNames(f)
        << "\nplain=" << f.plainName << "\ncontainer=" << f.containerName
        << "\ndigest=" << f.digest << "\nsecret=" << f.secret << "\nowner_points=" << f.ownerPoints
        << "\nall_points=" << f.allPoints << "\n";
  // && short-circuits, so after the first failed write no further files are written.
  bool ok = vsmFuzzWriteFile(folder + kStateFile, state.str()) &&
            vsmFuzzWriteFile(folder + "/" + f.plainName, f.plainBytes) &&
            vsmFuzzWriteFile(folder + "/" + f.containerName, f.containerBytes);
  for (const auto& [name, bytes] : f.images) {
    ok = ok && vsmFuzzWriteFile(folder + "/" + name, bytes);
  }
  return ok;
}

std::string vsmFuzzPeerPoints(const VsmFuzzFixture& fixture) {
  // Relies on allPoints beginning with ownerPoints' text. With 40 owner characters, the peers'
  // points are everything from index 40 on.
  return fixture.allPoints.substr(fixture.ownerPoints.size());
}

std::string vsmFuzzEncryptedOwnerPoints(const VsmFuzzFixture& fixture,
                                        const VsmKdfRecord& record) {
  const VsmKeyNonce keys = deriveMetadataKey(record);
  Shared::EncryptedSplitKeysPts points;
  VsmCrypto().encryptData(fixture.ownerPoints, ENCRYPT_SPLITKEYS_PTS, &points, keys.key,
                          keys.nonce);
  // Only the message's data field is returned.
  return points.data();
}
