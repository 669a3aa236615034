// The state the request, message and container targets start from, written
// through the core's own table methods. The targets seed it inside their
// confinement (fuzz_state.h); make_seeds.cpp seeds it in a work folder to
// archive it for the backup target's seeds.
//
//   - chats 7 and 9: protected, each with the fixture's images under its
//     sent/ and received/ folders, the same record in SentKdfs and
//     ReceivedKdfs (both peers hold byte-identical images, so one container
//     opens both as its owner and as its peer), the protected file's
//     SentSplitKeys row and an active ReceivedSplitKeys row holding the
//     owner's encrypted points, a message row and forward rows in all three
//     roles;
//   - chat 11: known and blocked; chat 13 is never set up;
//   - the configuration of a created vault, the state machine waiting;
//   - the files folder: the protected file, its container, a plain file not
//     yet protected, and names an opened file may meet: a file of other
//     bytes, a symbolic link and a folder.
#ifndef VSM_FUZZ_SEEDING_H_
#define VSM_FUZZ_SEEDING_H_

#include <string>

#include "fuzz_fixture.h"
#include "vsm_si.h"

namespace vsmfuzz {

inline constexpr int kChat = 7;
inline constexpr int kOtherChat = 9;
inline constexpr int kBlockedChat = 11;
inline constexpr int kUnknownChat = 13;
// Beside the fixture's files in the files folder.
inline constexpr const char* kPlainFile = "notes.txt";
inline constexpr const char* kOtherBytesFile = "report (2).txt";
inline constexpr const char* kLinkName = "linked.txt";  // to kPlainFile
inline constexpr const char* kFolderName = "folder.txt";

}  // namespace vsmfuzz

// Seeds si's open database and data folder, and filesFolder (which must
// exist), from the fixture. Ends the process when a file cannot be written.
void vsmSeedFuzzState(SystemInstance& si, const VsmFuzzFixture& fixture,
                      const std::string& filesFolder);

#endif  // VSM_FUZZ_SEEDING_H_
