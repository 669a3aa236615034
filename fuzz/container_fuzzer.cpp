// A container file through every open of the core, on the seeded state
// (fuzz_seeding.h), whose chat 7 holds the fixture's record on both sides,
// so the genuine container opens as its owner, as its peer, and as a
// forwarded copy on both sides that hold one: the recipient (chat 7 the
// relay, whose grant is seeded) and the forwarder (chat 7 the recipient
// chat, chat 9 the owner chat).
//
// Invariants, for each open: no exception leaves it and nothing reaches
// stderr; it answers "", one of the status words of the side that cannot
// open now, or the path of a private file (0600) it placed in the
// container's folder whose digest is the container's; every file that was
// there before (the container included) is unchanged; the database changes
// in no row of another chat and the data folder not at all; nothing outside
// the scratch folder changes.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "VessomarBlob.pb.h"
#include "fuzz_checks.h"
#include "fuzz_io.h"
#include "fuzz_sandbox.h"
#include "fuzz_state.h"
#include "vsm_crypto.h"

namespace {

constexpr const char* kInput = "input.vsm";
constexpr int kChat = VsmFuzzState::kChat;

struct Open {
  const char* name;
  std::string (*run)(SystemInstance& si, const std::string& folder, const std::string& file);
  bool answersStatusWords;  // the peer's side may answer why it cannot open now
};

const Open kOpens[] = {
    {"the owner's open",
     [](SystemInstance& si, const std::string& folder, const std::string& file) {
       return si.vsm_decrypt_a_file(kChat, folder, file, true);
     },
     false},
    {"the peer's open",
     [](SystemInstance& si, const std::string& folder, const std::string& file) {
       return si.vsm_decrypt_a_file(kChat, folder, file, false);
     },
     true},
    {"the forward recipient's open",
     [](SystemInstance& si, const std::string& folder, const std::string& file) {
       return si.vsm_decrypt_a_forwarded_file(kChat, folder, file, false);
     },
     true},
    {"the forwarder's open",
     [](SystemInstance& si, const std::string& folder, const std::string& file) {
       return si.vsm_decrypt_a_forwarded_file(kChat, folder, file, true);
     },
     true},
};

const std::set<std::string> kStatusWords = {
    "SPLITKEYS_REQUESTED", "SPLITKEYS_REQUESTING",          "SPLITKEYS_REVOKED",
    "SPLITKEYS_DELETED",   "SPLITKEYS_DENIED",              "SPLITKEYS_EXPIRED",
    "FORWARD_DISAPPEARING_MESSAGES"};

void checkAnswer(VsmFuzzState& state, const Open& open, const std::string& answer,
                 const std::string& container) {
  const std::string folder = state.filesFolder();
  std::string placed;  // relative to the scratch folder
  if (!answer.empty() && kStatusWords.count(answer)) {
    if (!open.answersStatusWords) vsmFuzzFail("%s answered %s", open.name, answer.c_str());
  } else if (!answer.empty()) {
    const std::string name = answer.substr(std::min(answer.size(), folder.size() + 1));
    if (answer.rfind(folder + "/", 0) != 0 || name.empty() || name.find('/') != std::string::npos) {
      vsmFuzzFail("%s placed a file outside the container's folder: %s", open.name, answer.c_str());
    }
    Blob blob;
    if (!blob.ParseFromString(container)) {
      vsmFuzzFail("%s opened an unparsable container", open.name);
    }
    if (VsmCrypto().getFileHash(answer) != blob.hash().data()) {
      vsmFuzzFail("%s answered %s, whose digest is not the container's", open.name, answer.c_str());
    }
    placed = std::string(VsmFuzzState::kFilesFolder) + "/" + name;
  }
  state.checkNewPathsPrivate(open.name);
  // A file that was there already changes only by holding the plaintext
  // already, which is no change at all.
  const std::string input = std::string(VsmFuzzState::kFilesFolder) + "/" + kInput;
  for (const std::string& path : state.changedPaths()) {
    const bool ours = (path == placed && !state.wasSeeded(path)) ||
                      (path == input && vsmFuzzReadFile(folder + "/" + kInput) == container);
    if (!ours) {
      vsmFuzzFail("%s changed %s (answer \"%s\")", open.name, path.c_str(), answer.c_str());
    }
  }
  if (state.rowsOutsideChat(kChat) != state.seededRowsOutsideChat(kChat)) {
    vsmFuzzFail("%s changed rows of another chat", open.name);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  VsmFuzzState::setUp();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  VsmFuzzState& state = VsmFuzzState::setUp();
  const std::string container(reinterpret_cast<const char*>(data), size);
  for (const Open& open : kOpens) {
    // Private, as what the program adds must be, so that it passes as such.
    const std::string input = state.filesFolder() + "/" + kInput;
    if (!vsmFuzzWriteFile(input, container) || ::chmod(input.c_str(), 0600) != 0) {
      vsmFuzzFail("cannot write the container");
    }
    std::string answer;
    vsmFuzzNoThrow(open.name, [&] { answer = open.run(state.si(), state.filesFolder(), kInput); });
    checkAnswer(state, open, answer, container);
    state.restore();
  }
  vsmFuzzCheckOutside(100);
  return 0;
}
