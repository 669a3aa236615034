// Which images a data folder holds: the rule itself, and that whatever a
// peer names its images, each image stored goes into the backup and every
// archive a backup writes restores, with the peer's file still opening in
// the restored folder.
#include "vsm_image_names.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "log_capture.h"
#include "scratch_dir.h"
#include "state_files.h"
#include "vsm_backup.h"
#include "vsm_flows_fixture.h"
#include "vsm_fsm.h"

namespace fs = std::filesystem;

namespace {

TEST(ImageNames, TheNamesAnImageIsKeptUnder) {
  const struct {
    std::string name;
    bool kept;
  } cases[] = {
      {"1700000000-Ab3dE5gH9k_1.png", true},  // as this program names its own
      {"1700000000_2.png", true},
      {"1.png", true},
      {"Bild 1 (copy).png", true},
      {".hidden.png", true},
      {"a..png", true},
      {"x.png.png", true},
      {"~!@#$%^&*()_+{}|:\"<>?`-=[];',.png", true},
      {std::string(251, 'n') + ".png", true},
      {std::string(252, 'n') + ".png", false},  // over 255 bytes
      {"", false},
      {".png", false},
      {"..png", false},
      {"...png", false},
      {"x_1_img", false},
      {"x.PNG", false},
      {"x.png.txt", false},
      {"png", false},
      {"a/b.png", false},
      {"a\\b.png", false},
      {std::string("a\0.png", 6), false},
      {".vsmtmp-abcDEF123456.png", false},
      {"tab\t.png", false},
      {"del\x7f.png", false},
      {"bild_\xc3\xa4.png", false},  // UTF-8, but beyond ASCII
      {"x\xff.png", false},          // not UTF-8
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vsmIsImageName(c.name), c.kept) << ::testing::PrintToString(c.name);
  }
}

TEST(ImageNames, ThePlacesBelowChats) {
  using P = VsmChatsPlace;
  const struct {
    std::vector<std::string> parts;
    VsmChatsPlace place;
  } cases[] = {
      {{}, P::kFolder},
      {{"12"}, P::kFolder},
      {{"12", "sent"}, P::kFolder},
      {{"12", "received"}, P::kFolder},
      {{"12", "sent", "1_1.png"}, P::kImage},
      {{"12", "received", "1_1.png"}, P::kImage},
      {{"x.png"}, P::kNone},
      {{"abc"}, P::kNone},
      {{""}, P::kNone},
      {{"abc", "sent", "x.png"}, P::kNone},
      {{"12", "other"}, P::kNone},
      {{"12", "x.png"}, P::kNone},
      {{"12", "sent", "notes.txt"}, P::kNone},
      {{"12", "sent", "..png"}, P::kNone},
      {{"12", "sent", "thumbnails"}, P::kNone},
      {{"12", "sent", "thumbnails", "x.png"}, P::kNone},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vsmChatsPlace(c.parts), c.place) << ::testing::PrintToString(c.parts);
  }
}

// Two sides set up one chat, the owner protects a file and the peer holds
// its points; the owner's set-up message first passes through `rename`,
// as a peer client that names its images its own way sends it.
class PeerImageNames : public ::testing::Test {
 protected:
  static constexpr int kOwnerChat = 7;
  static constexpr int kPeerChat = 12;
  static constexpr int kGroupChat = 13;

  static EventPayload event(int chatId, const std::string& pdu) {
    EventPayload e;
    e.eventType = VSM_EVENT_RECEIVED_PEER_PDU;
    e.chatId = chatId;
    e.mName = "Alice";
    e.pdu = pdu;
    e.seqno = 5;
    return e;
  }

  static std::string serialize(const VessPDU& pdu) {
    std::string bytes;
    pdu.SerializeToString(&bytes);
    return bytes;
  }

  // The one message the side sent since the last call.
  VessPDU sent() {
    std::vector<Note> notes = notes_.take();
    EXPECT_EQ(notes.size(), 1u);
    if (notes.size() != 1u) return VessPDU();
    EXPECT_EQ(notes[0].code, VSM_APP_STATUS_SEND_PEER_PDU);
    return parsePdu(notes[0].pdu);
  }

  // Every image of the message renamed: image n (from 1) gets `pattern`
  // with its "#" replaced by n, and the records name the images so.
  static VessPDU renamed(VessPDU pdu, const std::string& pattern) {
    for (int i = 0; i < pdu.kgm_collection_size(); ++i) {
      KgmCollection* image = pdu.mutable_kgm_collection(i);
      std::string name = pattern;
      const size_t at = name.find('#');
      if (at != std::string::npos) name.replace(at, 1, std::to_string(i + 1));
      for (KdfCollection& record : *pdu.mutable_kdf_collection()) {
        if (record.ikm() == image->kgm_name()) record.set_ikm(name);
        if (record.salt() == image->kgm_name()) record.set_salt(name);
      }
      image->set_kgm_name(name);
    }
    return pdu;
  }

  // The set-up of the chat with the owner's images named by `pattern`;
  // true when the peer stored it and both sides are protected, false when
  // the peer refused it with code 1.
  bool setUp(const std::string& pattern) {
    EventPayload add = event(kOwnerChat, "");
    add.eventType = VSM_EVENT_ADD_NEW_PEER;
    vsm_status_t status = VSM_FAILURE;
    vsm_cb_add_new_peer(VSM_STATE_WAITING_FOR_ACTION, VSM_EVENT_ADD_NEW_PEER, owner().si(), &add,
                        &status);
    original_ = sent();
    request_ = renamed(original_, pattern);
    EventPayload received = event(kPeerChat, serialize(request_));
    vsm_cb_peer_received_add_request(peer().si(), &received);
    const std::vector<Note> notes = notes_.take();
    EXPECT_EQ(notes.size(), 1u);
    if (notes.size() != 1u) return false;
    if (notes[0].code != VSM_APP_STATUS_SEND_PEER_PDU) {
      EXPECT_EQ(notes[0].code, VSM_APP_STATUS_FAILED);
      return false;
    }
    EventPayload answer = event(kOwnerChat, notes[0].pdu);
    EXPECT_TRUE(vsm_cb_received_peer_add_accepted(owner().si(), &answer));
    owner().si().updateChatProtection(kOwnerChat, 1);
    peer().si().updateChatProtection(kPeerChat, 1);
    return true;
  }

  // The same images, as a group's set-up message; true when stored.
  bool groupSetUp() {
    VessPDU group = request_;
    group.set_msgtype(VSM_PDU_MSG_TYPE_GROUP_ADD_REQUEST);
    EventPayload e = event(kGroupChat, serialize(group));
    const bool stored = vsm_cb_received_add_new_group_request(peer().si(), &e);
    notes_.take();
    return stored;
  }

  // A protected file whose first points the peer holds; the container's
  // name.
  std::string protectForThePeer() {
    writeFile(owner().files() + "/plan.txt", "the protected plan");
    const std::string container =
        owner().si().vsm_encrypt_a_file(kOwnerChat, owner().files(), "plan.txt", false);
    EXPECT_FALSE(container.empty());
    // The container names its key image as the peer knows it, as an owner
    // that named its images so would have written it.
    Blob blob = readBlob(container);
    for (int i = 0; i < original_.kgm_collection_size(); ++i) {
      if (blob.kgms(0) == original_.kgm_collection(i).kgm_name()) {
        blob.set_kgms(0, request_.kgm_collection(i).kgm_name());
        break;
      }
    }
    writeBlob(container, blob);
    owner().si().updateSentSplitKeysFileAttributesTB(kOwnerChat, fs::path(container).filename(),
                                                     true, true, 60);
    owner().si().vsm_send_first_otsp(kOwnerChat, container, 1);
    std::vector<Note> notes = notes_.take();
    EXPECT_EQ(notes.size(), 1u);
    if (notes.empty()) return "";
    EventPayload points = event(kPeerChat, notes[0].pdu);
    vsm_cb_peer_otsp_splitkeys(peer().si(), &points);
    notes_.take();
    fs::create_directories(peer().files());
    fs::copy_file(container, peer().files() + "/" + fs::path(container).filename().string());
    return fs::path(container).filename().string();
  }

  // The peer's state backed up, the archive restored into a new folder.
  fs::path backUpAndRestorePeer() {
    const fs::path archive = scratch() / "peer.tar";
    const fs::path restored = scratch() / "restored";
    VessomarBackup backup(archive.string());
    EXPECT_TRUE(
        backup.createBackup(peer().si().getDatabasePath(), peer().si().getHomePath() + "chats"));
    EXPECT_TRUE(backup.close());
    EXPECT_TRUE(VessomarBackup::extractBackup(archive.string(), restored.string()));
    return restored;
  }

  // What opening the container answers in the restored folder.
  std::string openIn(const fs::path& restored, const std::string& container) {
    const fs::path previous = fs::current_path();
    fs::current_path(restored);
    std::optional<SystemInstance> si(std::in_place);
    fs::current_path(previous);
    const std::string files = (restored / "files").string();
    fs::create_directories(files);
    fs::copy_file(peer().files() + "/" + container, files + "/" + container);
    const std::string opened = si->vsm_decrypt_a_file(kPeerChat, files, container, false);
    return opened.empty() ? "" : readFile(opened);
  }

  // Both sides and the folder of the archive and the restore, made anew
  // for each case.
  struct Sides {
    ScratchDir scratch{false};
    ChatSide owner;
    ChatSide peer;
  };
  void startAfresh() {
    sides_.reset();
    sides_.emplace();
  }
  ChatSide& owner() { return sides_->owner; }
  ChatSide& peer() { return sides_->peer; }
  const fs::path& scratch() const { return sides_->scratch.path(); }

  std::optional<Sides> sides_;
  NoteSink notes_;
  LogCapture log_;
  VessPDU original_;  // the set-up request as the owner sent it
  VessPDU request_;   // as the peer received it
};

// Each name a peer may give its images is either refused with the whole
// set-up (code 1, nothing stored), or kept by the rule: stored, backed up,
// restored, and the peer's file opens in the restored folder.
TEST_F(PeerImageNames, EachIsRefusedOrRestoredWithTheFileOpening) {
  const struct {
    std::string pattern;
    bool kept;
  } cases[] = {
      {"1700000000-Ab3dE5gH9k_#.png", true},
      {"1700000000_#.png", true},
      {"Bild # (copy).png", true},
      {".hidden#.png", true},
      {"~!@$%^&*()+{}|:\"<>?`=[];',#.png", true},
      {std::string(250, 'n') + "#.png", true},  // 255 bytes
      {"x_#_img", false},
      {"x_#.PNG", false},
      {"..png", false},
      {"...png", false},
      {".png", false},
      {"bild_\xc3\xa4_#.png", false},
      {"x\xff#.png", false},
      {"tab\t#.png", false},
      {std::string(251, 'n') + "#.png", false},  // 256 bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.pattern));
    startAfresh();
    log_.clear();

    if (!setUp(c.pattern)) {
      EXPECT_FALSE(c.kept);
      // Protobuf refuses a name that is not UTF-8 before the rule sees it.
      EXPECT_TRUE(log_.contains("is no image name") ||
                  log_.contains("Failed to parse vessRxPdu from byte stream"));
      EXPECT_TRUE(fs::is_empty(peer().si().getHomePath() + "chats"));
      EXPECT_EQ(peer().raw().value("SELECT COUNT(*) FROM chats;"), "0");
      EXPECT_FALSE(groupSetUp());
      EXPECT_EQ(peer().raw().value("SELECT COUNT(*) FROM ReceivedKgms;"), "0");
      continue;
    }
    ASSERT_TRUE(c.kept);
    ASSERT_TRUE(groupSetUp());
    const std::string container = protectForThePeer();
    ASSERT_FALSE(container.empty());
    const fs::path restored = backUpAndRestorePeer();
    EXPECT_FALSE(log_.contains("left out"));
    for (int chat : {kPeerChat, kGroupChat}) {
      const std::string folder = "/.vessomar/chats/" + std::to_string(chat) + "/received";
      EXPECT_EQ(filesIn(restored.string() + folder),
                filesIn(peer().si().getHomePath() + "chats/" + std::to_string(chat) + "/received"))
          << chat;
    }
    EXPECT_EQ(openIn(restored, container), "the protected plan");
  }
}

// What lies below chats/ but is no image the program keeps (a user's, a
// sync tool's, an image an earlier version stored under a name the rule
// does not carry) is left out of the backup with one severity-2 line, and
// the backup still answers true and restores.
TEST(StrayFiles, AreLeftOutOfABackupThatRestores) {
  ScratchDir dir;
  LogCapture log;
  SystemInstance si;
  si.setConfig("user_id", "me");
  ASSERT_GT(si.vsm_add_new_group(40, "Team").size(), 1u);
  const std::string chats = si.getHomePath() + "chats/";
  const struct {
    std::string file;     // written below chats/
    std::string leftOut;  // what the line names, below chats/
  } strays[] = {
      {"5/sent/thumbnails/x.png", "5/sent/thumbnails"},
      {"abc/sent/x.png", "abc"},
      {"x.png", "x.png"},
      {"40/x.png", "40/x.png"},
      {"40/notes.txt", "40/notes.txt"},
      {"40/other/x.png", "40/other"},
      {"40/sent/..png", "40/sent/..png"},
      {"40/sent/...png", "40/sent/...png"},
      {"40/sent/x\xff.png", "40/sent/x\xff.png"},
      {"40/sent/bild_\xc3\xa4.png", "40/sent/bild_\xc3\xa4.png"},
      {"40/received/1_1_img", "40/received/1_1_img"},
  };
  for (const auto& stray : strays) writeFile(chats + stray.file, "not the program's image");

  fs::create_directories("vault");
  VessomarBackup backup("vault/state.tar");
  EXPECT_TRUE(backup.createBackup(si.getDatabasePath(), chats));
  EXPECT_TRUE(backup.close());
  for (const auto& stray : strays) {
    int lines = 0;
    for (const std::string& message : log.messages()) {
      if (message.find(chats + stray.leftOut + " left out") != std::string::npos) {
        EXPECT_EQ(message.rfind("[2] ", 0), 0u) << message;
        ++lines;
      }
    }
    EXPECT_EQ(lines, 1) << ::testing::PrintToString(stray.file);
  }
  EXPECT_EQ(log.count(" left out"), static_cast<int>(std::size(strays)));

  ASSERT_TRUE(VessomarBackup::extractBackup("vault/state.tar", "restored"));
  std::set<std::string> restored;
  for (const auto& entry : fs::recursive_directory_iterator("restored/.vessomar/chats")) {
    if (!entry.is_directory())
      restored.insert(entry.path().lexically_relative("restored/.vessomar/chats").string());
  }
  std::set<std::string> images;
  for (const auto& [name, bytes] : filesIn(chats + "40/sent")) {
    if (vsmIsImageName(name)) images.insert("40/sent/" + name);
  }
  EXPECT_GT(images.size(), 1u);
  EXPECT_EQ(restored, images);
}

}  // namespace
