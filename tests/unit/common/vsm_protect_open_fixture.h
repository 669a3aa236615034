// Fixture for the tests of protecting and opening: both sides of one chat
// (vsm_flows_fixture.h), seeded, with the steps that carry a protected file
// from the owner to the peer.
#ifndef VSM_TESTS_PROTECT_OPEN_FIXTURE_H_
#define VSM_TESTS_PROTECT_OPEN_FIXTURE_H_

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "log_capture.h"
#include "vsm_flows_fixture.h"

class FlowsTest : public ::testing::Test {
 public:
  static constexpr int kOwnerChat = 7;  // how the owner knows the peer
  static constexpr int kPeerChat = 12;  // how the peer knows the owner

 protected:
  static std::string nameOf(const std::string& path) {
    return std::filesystem::path(path).filename().string();
  }
  static std::string withoutVsm(const std::string& name) {
    return name.substr(0, name.size() - 4);
  }

  void SetUp() override {
    owner_.seedAsOwner(kOwnerChat);
    peer_.seedAsPeer(kPeerChat);
  }

  std::string protect(const std::string& name, const std::string& content,
                      bool deleteInput = false) {
    writeFile(owner_.files() + "/" + name, content);
    return owner_.si().vsm_encrypt_a_file(kOwnerChat, owner_.files(), name, deleteInput);
  }

  // The first points of a container as the peer receives them.
  VessPDU sendFirstPoints(const std::string& container, uint32_t seqNo) {
    owner_.si().vsm_send_first_otsp(kOwnerChat, container, seqNo);
    std::vector<Note> sent = notes_.take();
    EXPECT_EQ(sent.size(), 1u);
    if (sent.empty()) return VessPDU();
    EXPECT_EQ(sent[0].code, VSM_APP_STATUS_PEER_OTSP_SPLITKEYS);
    EXPECT_EQ(sent[0].chatId, kOwnerChat);
    EXPECT_EQ(sent[0].seqNo, static_cast<int>(seqNo));
    return parsePdu(sent[0].pdu);
  }

  // What the peer's handler of the first points stores, and the container
  // beside it; returns the container's name.
  std::string deliver(const std::string& container, const VessPDU& pdu) {
    const PeerSplitKeysPtsResponse& r = pdu.splitkeysresp();
    std::filesystem::create_directories(peer_.files());
    std::filesystem::copy_file(container, peer_.files() + "/" + nameOf(container),
                               std::filesystem::copy_options::overwrite_existing);
    peer_.si().insertReceivedSplitKeysTB(kPeerChat, r.filename(), r.hash().data(), r.kdfs(), 1, 4,
                                         r.splitkeyspts().data(), r.allowdownload(),
                                         r.allowforward(), r.accesstime());
    return nameOf(container);
  }

  // The points the peer holds for container `name`, held once more as the
  // owner's points for a container of the same content named `other`: an
  // open finds the points by the container's own name.
  void holdPointsAlsoFor(const std::string& name, const std::string& other) {
    peer_.raw().exec(
        "INSERT INTO ReceivedSplitKeys (sender_id, file_name, file_hash, kdf_name, state, "
        "min_share, senders_share_points, expiry_time, can_download, can_forward, access_time) "
        "SELECT sender_id, '" + other + "', file_hash, kdf_name, state, min_share, "
        "senders_share_points, expiry_time, can_download, can_forward, access_time FROM "
        "ReceivedSplitKeys WHERE file_name = '" + name + "';");
  }

  // A protected file whose points the peer holds, with an hour of access.
  std::string road(const std::string& content = "the protected content") {
    const std::string container = protect("road.txt", content);
    EXPECT_FALSE(container.empty());
    owner_.si().updateSentSplitKeysFileAttributesTB(kOwnerChat, nameOf(container), true, true, 60);
    return deliver(container, sendFirstPoints(container, 1));
  }

  std::string openAsPeer(const std::string& name) {
    return peer_.si().vsm_decrypt_a_file(kPeerChat, peer_.files(), name, false);
  }

  VsmKeyNonce peerMetadataKey() {
    return deriveMetadataKey(peer_.si().getKdfRecord(kPeerChat, "ReceivedKdfs", "kdf_1"));
  }

  ChatSide owner_;
  ChatSide peer_;
  NoteSink notes_;
  LogCapture log_;
};

#endif  // VSM_TESTS_PROTECT_OPEN_FIXTURE_H_
