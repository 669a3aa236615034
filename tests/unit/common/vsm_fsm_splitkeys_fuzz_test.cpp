// Broken and random messages through the received-message dispatcher. From
// a known chat (split-key and forward messages alike): nothing crashes, the
// stored records stay as they were, and the handlers still answer a sound
// request afterwards. From chats not yet known: no group is left half made.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "VessomarProtocol.pb.h"
#include "vsm_db_table_fixture.h"
#include "vsm_fsm.h"
#include "vsm_stdout.h"

namespace {

constexpr int kChat = 7;
const std::string kHash(64, 'a');       // the file the records hold
const std::string kFuzzHash(64, 'f');   // the file the messages name
const std::string kName = "plan_c7Ab3xZ.txt.vsm";

// A well-formed message of `type`, filling the record that type uses.
VessPDU sample(int type) {
  VessPDU pdu;
  pdu.set_msgtype(type);
  switch (type) {
    case 1: case 2: case 10: case 14: {
      KgmCollection* kgm = pdu.add_kgm_collection();
      kgm->set_kgm_name("x_1.png");
      kgm->set_mime_type("image/png");
      kgm->set_data(std::string("\x89PNG\0\1", 6));
      KdfCollection* kdf = pdu.add_kdf_collection();
      kdf->set_kdf_name("kdf-z");
      kdf->set_alo("HKDF");
      kdf->set_ikm("x_1.png");
      kdf->set_salt("x_1.png");
      kdf->set_info("info");
      if (type != 14) break;
      kgm->set_kgm_name("y_1.png");
      kdf->set_kdf_name("kdf-y");
      kdf->set_ikm("y_1.png");
      kdf->set_salt("y_1.png");
      PeerSplitKeysPtsResponse* resp = pdu.mutable_splitkeysresp();
      resp->set_filename(kName);
      resp->mutable_hash()->set_data(kFuzzHash);
      resp->set_kdfs("kdf-y");
      resp->set_ownerid(3);
      break;
    }
    case 5: case 7: case 15: case 16: case 22: case 23: {
      PeerSplitKeysPtsRequest* req = pdu.mutable_splitkeysreq();
      req->set_filename(kName);
      req->mutable_hash()->set_data(kFuzzHash);
      req->set_forid("user");
      req->set_forname("name");
      break;
    }
    case 6: case 8: case 11: case 17: case 18: case 19: case 20: case 21: {
      PeerSplitKeysPtsResponse* resp = pdu.mutable_splitkeysresp();
      resp->set_filename(kName);
      resp->mutable_hash()->set_data(kFuzzHash);
      resp->mutable_splitkeyspts()->set_data(std::string("\x00\x01\x02pts", 6));
      resp->set_kdfs("kdf-z");
      resp->set_ownerid(3);
      resp->set_allowdownload(true);
      resp->set_allowforward(true);
      resp->set_accesstime(5);
      break;
    }
    default:  // 3, 4, 9, 12, 13 carry their type alone
      break;
  }
  return pdu;
}

// Every strict prefix of each sample, copies with bytes changed, and random
// strings; all drawn from a fixed seed.
std::vector<std::string> corpus() {
  std::mt19937 rng(20240611);
  std::vector<std::string> inputs;
  for (int type = 1; type <= 23; ++type) {
    std::string whole;
    sample(type).SerializeToString(&whole);
    for (size_t n = 0; n < whole.size(); ++n) inputs.push_back(whole.substr(0, n));
    for (int i = 0; i < 40; ++i) {
      std::string changed = whole;
      for (int k = 0; k < 1 + i % 3; ++k) changed[rng() % changed.size()] ^= 1 + rng() % 255;
      inputs.push_back(changed);
    }
  }
  for (int i = 0; i < 400; ++i) {
    std::string noise(rng() % 80, '\0');
    for (char& c : noise) c = static_cast<char>(rng());
    inputs.push_back(noise);
  }
  // A sound message that deletes or blocks the chat does just that; it is
  // no broken input.
  std::erase_if(inputs, [](const std::string& bytes) {
    VessPDU pdu;
    return pdu.ParseFromString(bytes) && (pdu.msgtype() == 4 || pdu.msgtype() == 9);
  });
  return inputs;
}

class SplitKeyFuzz : public DbTableTest {
 protected:
  SplitKeyFuzz() {
    vsm_set_line_sink([this](const std::string& line) { lines_.push_back(line); });
    si_.setChat(kChat, VSM_CHAT_TYPE_SINGLE, "peer");
    si_.updateChatProtection(kChat, 1);
    const std::string images = si_.getHomePath() + "chats/7/sent/";
    writeFile(images + "a.png", "image a");
    si_.insertSentKgmsTB(kChat, "a.png", images + "a.png");
    si_.insertSentKdfsTB(kChat, "kdf-a", images, "HKDF", "a.png", "a.png", "info");
    si_.insertSentSplitKeysTB(kChat, kName, kHash, "kdf-a", 1000000000000000001ULL,
                              "1,11;2,22;3,33;4,44;", "all");
    si_.insertReceivedSplitKeysTB(kChat, kName, kHash, "kdf-a", 1, 4, "pts", 1, 0, 5);
    si_.insertForwardRelayTB(kChat, 21, "r", kName, kHash, 1);
    si_.insertForwardRecipientTB(3, kChat, kName, kHash, "kdf-a", 1, 4, "pts", 5, true, false);
    // Material of the chat under the names forwards carry, with other
    // content: no forward may overwrite it.
    writeFile(received() + "y_1.png", "held image");
    si_.insertReceivedKdfsTB(kChat, "kdf-y", received(), "held", "y_1.png", "y_1.png", "info");
  }
  std::string received() { return si_.getHomePath() + "chats/7/received/"; }
  ~SplitKeyFuzz() override { vsm_set_line_sink(nullptr); }

  VsmRows records() {
    VsmRows all;
    for (const char* table : {"chats", "SentKdfs", "ReceivedKdfs", "SentSplitKeys",
                              "ReceivedSplitKeys",
                              "ForwardRelaySplitKeys", "ForwardRecipientSplitKeys"}) {
      VsmRows rows = raw_.rows(std::string("SELECT '") + table + "', * FROM " + table);
      all.insert(all.end(), rows.begin(), rows.end());
    }
    return all;
  }

  void dispatch(const std::string& bytes, int seq, int chatId = kChat) {
    EventPayload ev;
    ev.eventType = VSM_EVENT_RECEIVED_PEER_PDU;
    ev.chatId = chatId;
    ev.mName = "peer";
    ev.seqno = seq;
    ev.pdu = bytes;
    vsm_status_t status = VSM_FAILURE;
    EXPECT_EQ(vsm_cb_parse_received_pdu(VSM_STATE_WAITING_FOR_ACTION,
                                        VSM_EVENT_RECEIVED_PEER_PDU, si_, &ev, &status),
              VSM_STATE_WAITING_FOR_ACTION);
  }

  std::vector<std::string> lines_;
};

TEST_F(SplitKeyFuzz, BrokenMessagesLoseNoRecord) {
  const VsmRows before = records();
  const std::vector<std::string> inputs = corpus();
  // Changed copies of every split-key and forward message still reach its
  // handler.
  for (int type : {5, 6, 7, 8, 11, 14, 15, 16, 17, 18, 19, 20, 22, 23}) {
    EXPECT_GT(std::count_if(inputs.begin(), inputs.end(),
                            [type](const std::string& bytes) {
                              VessPDU pdu;
                              return pdu.ParseFromString(bytes) && pdu.msgtype() == type;
                            }),
              5)
        << type;
  }
  for (size_t i = 0; i < inputs.size(); ++i) dispatch(inputs[i], static_cast<int>(i));

  // Every record seeded is still there, unchanged; messages may have added
  // records of their own.
  const VsmRows after = records();
  for (const auto& row : before) {
    EXPECT_NE(std::find(after.begin(), after.end(), row), after.end()) << row[0];
  }
  EXPECT_EQ(readFile(received() + "y_1.png"), "held image");
  for (const std::string& line : lines_) {
    EXPECT_EQ(line.front(), '{');
    EXPECT_EQ(line.back(), '}');
  }

  // And a sound request is still answered with the points.
  lines_.clear();
  VessPDU request;
  request.set_msgtype(VSM_PDU_MSG_TYPE_SPLITKEYS_REQUEST);
  request.mutable_splitkeysreq()->set_filename(kName);
  request.mutable_splitkeysreq()->mutable_hash()->set_data(kHash);
  std::string bytes;
  request.SerializeToString(&bytes);
  dispatch(bytes, 99999);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find("\"message_type\":21,\"chatId\":7,\"seqNo\":99999"), std::string::npos)
      << lines_[0];
}

// The same inputs from chats not yet known, where a group request sets up
// a chat: each input either leaves no trace of its chat or makes a
// protected group holding its material, announced with code 26.
TEST_F(SplitKeyFuzz, BrokenGroupRequestsFromNewChats) {
  const VsmRows before = records();
  std::vector<std::string> inputs = corpus();
  // A sound set-up request from a new chat starts a set-up; no broken input.
  std::erase_if(inputs, [](const std::string& bytes) {
    VessPDU pdu;
    return pdu.ParseFromString(bytes) && pdu.msgtype() == VSM_PDU_MSG_TYPE_PEER_ADD_REQUEST;
  });
  constexpr int kFirstChat = 1000;
  for (size_t i = 0; i < inputs.size(); ++i) {
    dispatch(inputs[i], static_cast<int>(i), kFirstChat + static_cast<int>(i));
  }

  const std::string groups = raw_.value("SELECT COUNT(*) FROM chats WHERE chat_id >= 1000;");
  EXPECT_GT(std::stoi(groups), 5);
  EXPECT_EQ(raw_.value("SELECT COUNT(*) FROM chats WHERE chat_id >= 1000 AND NOT (type = 2 AND "
                       "am_i_admin = 0 AND is_vessmar_protected = 1);"),
            "0");
  EXPECT_EQ(std::to_string(std::count_if(lines_.begin(), lines_.end(),
                                         [](const std::string& line) {
                                           return line.find("\"message_type\":26,") !=
                                                  std::string::npos;
                                         })),
            groups);
  for (const char* table : {"ReceivedKgms", "ReceivedKdfs"}) {
    EXPECT_EQ(raw_.value(std::string("SELECT COUNT(*) FROM ") + table +
                         " WHERE sender_id NOT IN (SELECT chat_id FROM chats);"),
              "0")
        << table;
  }
  // Images land only in a group's received folder.
  const std::filesystem::path chats = si_.getHomePath() + "chats";
  for (const auto& entry : std::filesystem::recursive_directory_iterator(chats)) {
    if (!entry.is_regular_file()) continue;
    const std::filesystem::path rel = entry.path().lexically_relative(chats);
    const std::string folder = rel.begin()->string() + "/" + std::next(rel.begin())->string();
    EXPECT_TRUE(folder == "7/sent" || (std::distance(rel.begin(), rel.end()) == 3 &&
                                       rel.parent_path().filename() == "received"))
        << rel;
  }
  const VsmRows after = records();
  for (const auto& row : before) {
    EXPECT_NE(std::find(after.begin(), after.end(), row), after.end()) << row[0];
  }
}

}  // namespace
