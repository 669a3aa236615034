// A container changed anywhere opens for nobody and is forwarded to nobody:
// its owner, its peer, a forwarder and a forward's recipient each refuse it
// with "" and write, send and record nothing, while the unchanged container
// still opens.
#include "vsm_container_damage.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "vsm_forward_fixture.h"
#include "vsm_protect_open_fixture.h"
#include "vsm_raw_table.h"

namespace {

namespace fs = std::filesystem;

std::set<std::string> namesIn(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// A refusal leaves a severity-1 line.
bool loggedRefusal(const LogCapture& log) {
  for (const std::string& line : log.messages()) {
    if (line.starts_with("[1] ")) return true;
  }
  return false;
}

// Each side also holds "kdf_3", a record of the images of "kdf_1".
void holdRecordOfTheSameImages(ChatSide& side, int chatId, const std::string& table) {
  const std::string kind = table == "SentKdfs" ? "sent" : "received";
  const std::string dir = side.imageDir(chatId, kind);
  if (table == "SentKdfs") {
    side.si().insertSentKdfsTB(chatId, "kdf_3", dir, "Vess_HKDF_a_1", "1_1.png", "1_2.png", "i");
  } else {
    side.si().insertReceivedKdfsTB(chatId, "kdf_3", dir, "Vess_HKDF_a_1", "1_1.png", "1_2.png",
                                   "i");
  }
}

using DamageTest = FlowsTest;

TEST_F(DamageTest, ADamagedContainerOpensNeitherAtThePeerNorForItsOwner) {
  const std::string name = road("content that must not leak");
  const std::string stored = withoutVsm(name);
  holdRecordOfTheSameImages(owner_, kOwnerChat, "SentKdfs");
  holdRecordOfTheSameImages(peer_, kPeerChat, "ReceivedKdfs");
  const Blob genuine = readBlob(peer_.files() + "/" + name);

  std::vector<ContainerDamage> damages = oneBitDamages();
  // The owner finds no container of that name. The peer cannot tell it
  // from another container of the same content whose points did not come
  // yet: it asks the owner, as for that one, and opens nothing.
  damages.push_back(
      {"a bit of the stored name", [](Blob& b) { flipBit(*b.mutable_filename(), 0, 0x01); }});
  int n = 0;
  for (const ContainerDamage& damage : damages) {
    SCOPED_TRACE(damage.what);
    Blob blob = genuine;
    damage.edit(blob);
    const std::string damaged = "damaged" + std::to_string(n++) + ".vsm";
    const bool renamed = blob.filename() != genuine.filename();
    for (ChatSide* side : {&owner_, &peer_}) {
      const bool owner = side == &owner_;
      writeBlob(side->files() + "/" + damaged, blob);
      const std::set<std::string> before = namesIn(side->files());
      log_.clear();
      const std::string answer = side->si().vsm_decrypt_a_file(owner ? kOwnerChat : kPeerChat,
                                                               side->files(), damaged, owner);
      EXPECT_EQ(namesIn(side->files()), before) << (owner ? "owner" : "peer");
      if (!owner && renamed) {
        EXPECT_EQ(answer, "SPLITKEYS_EXPIRED");
        EXPECT_EQ(notes_.take().size(), 1u);
        continue;
      }
      EXPECT_EQ(answer, "") << (owner ? "owner" : "peer");
      EXPECT_TRUE(loggedRefusal(log_)) << (owner ? "owner" : "peer");
      EXPECT_TRUE(notes_.take().empty()) << (owner ? "owner" : "peer");
    }
  }

  // Nothing of the damaged ones changed what the genuine container needs.
  for (ChatSide* side : {&owner_, &peer_}) {
    const bool owner = side == &owner_;
    EXPECT_EQ(
        side->si().vsm_decrypt_a_file(owner ? kOwnerChat : kPeerChat, side->files(), name, owner),
        side->files() + "/" + stored);
    EXPECT_EQ(readFile(side->files() + "/" + stored), "content that must not leak");
  }
}

using DamagedForwardTest = ForwardTest;

// The forwarder refuses a damaged container before anything is copied,
// recorded or sent: the recipient could never open its copy.
TEST_F(DamagedForwardTest, ADamagedContainerIsNotForwarded) {
  const std::string name = receiveProtectedFile();
  holdRecordOfTheSameImages(forwarder_, kFromOwner, "ReceivedKdfs");
  const std::string path = forwarder_.files() + "/" + name;
  const Blob genuine = readBlob(path);
  const std::string relayRows = "SELECT COUNT(*) FROM ForwardRelaySplitKeys;";
  const std::string sentRecords = "SELECT COUNT(*) FROM SentKdfs WHERE recipient_id = 9;";
  const std::string sentImages = "SELECT COUNT(*) FROM SentKgms WHERE recipient_id = 9;";
  const std::string recordsBefore = forwarder_.raw().value(sentRecords);
  const std::string imagesBefore = forwarder_.raw().value(sentImages);
  for (const ContainerDamage& damage : oneBitDamages()) {
    SCOPED_TRACE(damage.what);
    Blob blob = genuine;
    damage.edit(blob);
    writeBlob(path, blob);
    const std::set<std::string> before = namesIn(forwarder_.files());
    log_.clear();
    const VsmFileResult result = forward(name);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.filepath, "");
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(namesIn(forwarder_.files()), before);
    EXPECT_EQ(forwarder_.raw().value(relayRows), "0");
    EXPECT_EQ(forwarder_.raw().value(sentRecords), recordsBefore);
    EXPECT_EQ(forwarder_.raw().value(sentImages), imagesBefore);
    EXPECT_TRUE(loggedRefusal(log_));
  }

  writeBlob(path, genuine);
  EXPECT_TRUE(forward(name).success);
  take();

  // Without points for the container yet (asked for, none came), a sound
  // one is forwarded all the same when no right is checked.
  forwarder_.raw().exec("DELETE FROM ReceivedSplitKeys;");
  ASSERT_EQ(forwarder_.si().requestReceivedSplitKeysTB(kFromOwner, name, digest_), VSM_SUCCESS);
  EXPECT_TRUE(forward(name, false).success);
}

// Copies that went through a forward are held to the same rule on both
// sides that open them: the recipient, whose own points are the
// container's, and the forwarder.
TEST_F(DamagedForwardTest, ADamagedCopyOpensNeitherAtTheRecipientNorAtTheForwarder) {
  const std::string name = receiveProtectedFile("the forwarded plan");
  const VsmFileResult forwarded = forward(name);
  ASSERT_TRUE(forwarded.success);
  receive(recipient_, kFromForwarder, only(VSM_APP_STATUS_FORWARD_PDU).pdu);
  holdRecordOfTheSameImages(recipient_, kFromForwarder, "ReceivedKdfs");
  holdRecordOfTheSameImages(forwarder_, kToRecipient, "SentKdfs");
  recipient_.raw().exec("UPDATE ForwardRecipientSplitKeys SET state = 1, expiry_time = " +
                        std::to_string(rawtable::nowSeconds() + 3600) +
                        ", owners_share_points = 'granted';");
  fs::create_directories(recipient_.files());
  const Blob genuine = readBlob(forwarded.filepath);

  int n = 0;
  for (const ContainerDamage& damage : oneBitDamages()) {
    SCOPED_TRACE(damage.what);
    Blob blob = genuine;
    damage.edit(blob);
    const std::string damaged = "copy" + std::to_string(n++) + ".vsm";
    for (ChatSide* side : {&recipient_, &forwarder_}) {
      const bool forwarder = side == &forwarder_;
      writeBlob(side->files() + "/" + damaged, blob);
      const std::set<std::string> before = namesIn(side->files());
      log_.clear();
      const std::string answer = side->si().vsm_decrypt_a_forwarded_file(
          forwarder ? kToRecipient : kFromForwarder, side->files(), damaged, forwarder, kSeq);
      EXPECT_EQ(namesIn(side->files()), before);
      const std::vector<Notification> sent = take();
      if (damage.namesAnotherFile) {
        EXPECT_EQ(answer, forwarder ? "FORWARD_DISAPPEARING_MESSAGES" : "SPLITKEYS_REQUESTING");
        EXPECT_EQ(sent.size(), forwarder ? 0u : 1u);
        continue;
      }
      EXPECT_EQ(answer, "") << (forwarder ? "forwarder" : "recipient");
      EXPECT_TRUE(sent.empty());
      EXPECT_TRUE(loggedRefusal(log_)) << (forwarder ? "forwarder" : "recipient");
    }
  }

  const std::string copy = fs::path(forwarded.filepath).filename().string();
  fs::copy_file(forwarded.filepath, recipient_.files() + "/" + copy);
  const std::string opened = openAsRecipient(copy);
  ASSERT_FALSE(opened.empty());
  EXPECT_EQ(readFile(opened), "the forwarded plan");
  EXPECT_EQ(readFile(openAsForwarder(copy)), "the forwarded plan");
}

}  // namespace
