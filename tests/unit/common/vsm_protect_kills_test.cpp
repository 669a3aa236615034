// A protect ended at each moment at which it could leave something behind,
// as a kill would end it (in a child process, at the protect's test seam),
// and one whose container cannot be recorded or named. Whatever the moment:
//   - the input is kept, and the folder holds either no new container or
//     one that opens for the owner and, once the owner answered a request
//     for the file's points, for the peer;
//   - the owner's answer to that request still opens the peer's earlier
//     container of the file, unless its key had to change;
//   - the next protect of the same file answers a container that opens for
//     both, the one a killed protect named if it named one, and the digest
//     then finds that container's rows alone: the rights recorded for it are
//     the ones the peer is answered with.
// A protect anew that cannot remove the earlier rows of the file still
// answers its container, and the peer is answered the rights set on it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "file_size_limit.h"
#include "vsm_crypto.h"
#include "vsm_fsm.h"
#include "vsm_protect_open_fixture.h"
#include "vsm_si_encrypt.h"

namespace {

namespace fs = std::filesystem;

// How the child running the protect ended.
constexpr int kAnswered = 0;
constexpr int kRefused = 1;
constexpr int kKilled = 2;

constexpr char kInput[] = "in.bin";
constexpr char kPlain[] = "the bytes protected again and again";
constexpr char kOthers[] = "someone else's file";

class ProtectKills : public FlowsTest {
 protected:
  // The owner answers the peer's request for the points of `digest`, and
  // the peer applies the answer.
  PeerSplitKeysPtsResponse renew(const std::string& digest) {
    notes_.take();
    VessPDU ask;
    ask.set_msgtype(VSM_PDU_MSG_TYPE_SPLITKEYS_REQUEST);
    ask.mutable_splitkeysreq()->set_filename("asked.vsm");
    ask.mutable_splitkeysreq()->mutable_hash()->set_data(digest);
    EventPayload atOwner;
    atOwner.eventType = VSM_EVENT_RECEIVED_PEER_PDU;
    atOwner.chatId = kOwnerChat;
    ask.SerializeToString(&atOwner.pdu);
    vsm_cb_peer_received_splitkeys_request(owner_.si(), &atOwner, &ask);
    const std::vector<Note> sent = notes_.take();
    if (sent.size() != 1 || sent[0].code != VSM_APP_STATUS_PEER_SPLITKEYS_RESPONSE) {
      ADD_FAILURE() << "the owner did not answer with points";
      return PeerSplitKeysPtsResponse();
    }
    const VessPDU answer = parsePdu(sent[0].pdu);
    EventPayload atPeer;
    atPeer.eventType = VSM_EVENT_RECEIVED_PEER_PDU;
    atPeer.chatId = kPeerChat;
    atPeer.pdu = sent[0].pdu;
    vsm_cb_peer_received_splitkeys_response(peer_.si(), &atPeer, &answer);
    return answer.splitkeysresp();
  }

  bool ownerOpens(const std::string& name) {
    const std::string opened =
        owner_.si().vsm_decrypt_a_file(kOwnerChat, owner_.files(), name, true);
    return opened == owner_.files() + "/" + withoutVsm(name) && readFile(opened) == kPlain;
  }

  // Whether the peer's copy of `name` opens with the points it holds.
  bool peerOpens(const std::string& name) {
    fs::remove(peer_.files() + "/" + withoutVsm(name));
    const std::string opened = openAsPeer(name);
    return opened == peer_.files() + "/" + withoutVsm(name) && readFile(opened) == kPlain;
  }

  // The containers in the owner's folder but the one the peer also holds
  // and the file that took a container's name.
  std::vector<std::string> newContainers(const std::string& earlier) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(owner_.files())) {
      const std::string name = entry.path().filename().string();
      if (entry.path().extension() == ".vsm" && name != earlier &&
          readFile(entry.path()) != kOthers) {
        names.push_back(name);
      }
    }
    return names;
  }

  // The chat's rows of the digest: "keys <container>" for SentSplitKeys and
  // "file <container path>" for Files.
  std::set<std::string> rowsOf(const std::string& digest) {
    std::set<std::string> rows;
    for (const auto& row : owner_.raw().rows(
             "SELECT 'keys ' || file_name FROM SentSplitKeys WHERE file_hash = '" + digest +
             "' UNION ALL SELECT 'file ' || vsm_file_path FROM Files WHERE file_hash = '" +
             digest + "';")) {
      rows.insert(row[0]);
    }
    return rows;
  }
};

TEST_F(ProtectKills, LeaveNoContainerOrOneThatOpensAndTheNextProtectRecovers) {
  enum Obstacle { kNothing, kNameTaken, kFilesRowRefused };
  struct Case {
    const char* what;
    bool earlier;        // the peer holds an earlier container, lost at the owner
    bool damagedPoints;  // whose key at the owner is damaged, so the key changes
    Obstacle obstacle;
  } cases[] = {
      {"a file protected once", false, false, kNothing},
      {"a file protected once, its name taken", false, false, kNameTaken},
      {"a file whose container is gone", true, false, kNothing},
      {"a file whose container is gone, its new name taken", true, false, kNameTaken},
      {"a file whose container is gone, its Files row refused", true, false, kFilesRowRefused},
      {"a file whose container is gone and whose key is damaged", true, true, kNothing},
      {"a file whose container is gone and whose key is damaged, its new name taken", true,
       true, kNameTaken},
  };
  const std::string input = owner_.files() + "/" + kInput;
  writeFile(owner_.dir() / "digest.bin", kPlain);
  const std::string digest = VsmCrypto().getFileHash((owner_.dir() / "digest.bin").string());
  for (const Case& c : cases) {
    int killed = 0;
    for (int moment = 1;; ++moment) {
      const std::string at = std::string(c.what) + ", moment " + std::to_string(moment);
      owner_.raw().exec("DELETE FROM Files; DELETE FROM SentSplitKeys;");
      peer_.raw().exec("DELETE FROM ReceivedSplitKeys;");
      fs::remove_all(owner_.files());
      fs::remove_all(peer_.files());
      std::string earlier;
      if (c.earlier) {
        earlier = road(kPlain);  // the peer may open it for an hour
        fs::remove(owner_.files() + "/" + earlier);
        fs::remove(owner_.files() + "/road.txt");
        if (c.damagedPoints) {
          owner_.raw().exec("UPDATE SentSplitKeys SET all_share_points = '1,2;';");
        }
      }
      writeFile(input, kPlain);
      if (c.obstacle == kFilesRowRefused) {
        owner_.raw().exec("CREATE TRIGGER refuse BEFORE INSERT ON Files "
                          "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
      }

      const int ended = runInChild([&] {
        int steps = 0;
        vsmSetProtectStepHook([&](const std::string& container) {
          if (c.obstacle == kNameTaken && steps == 0) writeFile(container, kOthers);
          if (++steps == moment) _exit(kKilled);
        });
        return owner_.si().vsm_encrypt_a_file(kOwnerChat, owner_.files(), kInput, true).empty()
                   ? kRefused
                   : kAnswered;
      });
      owner_.raw().exec("DROP TRIGGER IF EXISTS refuse;");
      ASSERT_TRUE(ended == kKilled || ended == (c.obstacle == kNothing ? kAnswered : kRefused))
          << at << ": " << ended;
      killed += ended == kKilled ? 1 : 0;

      // What the kill or the failure left.
      if (ended == kAnswered) {
        EXPECT_FALSE(fs::exists(input)) << at;
        writeFile(input, kPlain);  // to be protected once more
      } else {
        EXPECT_EQ(readFile(input), kPlain) << at;
      }
      const std::vector<std::string> left = newContainers(earlier);
      ASSERT_LE(left.size(), 1u) << at;
      if (ended == kRefused) {
        // Its own rows are taken back; the row of a lost container whose key
        // is kept stays, with the rights recorded for it.
        EXPECT_TRUE(left.empty()) << at;
        const VsmRows kept =
            c.earlier && !c.damagedPoints ? VsmRows{{earlier, "1", "1", "60"}} : VsmRows{};
        EXPECT_EQ(owner_.raw().rows("SELECT file_name, can_download, can_forward, access_time "
                                    "FROM SentSplitKeys;"),
                  kept)
            << at;
        EXPECT_EQ(owner_.raw().value("SELECT COUNT(*) FROM Files;"), "0") << at;
      }
      // (Answers without access time would expire as they come.)
      owner_.raw().exec("UPDATE SentSplitKeys SET access_time = 60;");
      if (!left.empty()) {
        EXPECT_TRUE(ownerOpens(left[0])) << at;
        notes_.take();
        deliver(owner_.files() + "/" + left[0],
                sendFirstPoints(owner_.files() + "/" + left[0], 2));
        renew(digest);
        EXPECT_TRUE(peerOpens(left[0])) << at;
      }
      if (c.earlier && !c.damagedPoints) {
        renew(digest);
        EXPECT_TRUE(peerOpens(earlier)) << at;
      }

      // The next protect of the same file.
      const std::string again =
          owner_.si().vsm_encrypt_a_file(kOwnerChat, owner_.files(), kInput, true);
      ASSERT_FALSE(again.empty()) << at;
      if (!left.empty()) {
        EXPECT_EQ(nameOf(again), left[0]) << at;
      }
      EXPECT_FALSE(fs::exists(input)) << at;
      EXPECT_EQ(rowsOf(digest), (std::set<std::string>{"keys " + nameOf(again), "file " + again}))
          << at;
      EXPECT_TRUE(ownerOpens(nameOf(again))) << at;
      ASSERT_EQ(owner_.si().updateSentSplitKeysFileAttributesTB(kOwnerChat, nameOf(again), true,
                                                                false, 30),
                VSM_SUCCESS);
      notes_.take();
      deliver(again, sendFirstPoints(again, 3));
      const PeerSplitKeysPtsResponse answer = renew(digest);
      EXPECT_TRUE(answer.allowdownload() && !answer.allowforward() && answer.accesstime() == 30)
          << at;
      EXPECT_TRUE(peerOpens(nameOf(again))) << at;
      if (c.earlier && !c.damagedPoints) {
        EXPECT_TRUE(peerOpens(earlier)) << at;
      }
      if (ended != kKilled) break;
    }
    // Killed at least once the container was complete, after its rows and
    // once it was named.
    EXPECT_GE(killed, 3) << c.what;
  }
}

// The earlier rows of the file stay (their removal is refused, on the road
// of a new container and then on the duplicate's): they are the first rows of
// the digest, yet every renewal is answered with the rights the owner set
// last on the container answered, and the points open both containers.
TEST_F(ProtectKills, RowsLeftByAFailedRemovalTakeTheRightsSetOnTheNewContainer) {
  const std::string input = owner_.files() + "/" + kInput;
  const std::string earlier = road(kPlain);  // download, forward, 60 minutes
  const std::string digest = VsmCrypto().getFileHash(owner_.files() + "/road.txt");
  fs::remove(owner_.files() + "/" + earlier);
  fs::remove(owner_.files() + "/road.txt");
  owner_.raw().exec("CREATE TRIGGER hold BEFORE DELETE ON SentSplitKeys "
                    "BEGIN SELECT RAISE(ABORT, 'held'); END;");
  const auto removalFailures = [&] {
    int failures = 0;
    for (const std::string& m : log_.messages()) {
      if (m.rfind("[1] ", 0) == 0 &&
          m.find("Earlier split keys of file " + digest) != std::string::npos) {
        ++failures;
      }
    }
    return failures;
  };

  struct Step {
    const char* what;
    bool download, forward;
    int32_t access;
  } steps[] = {
      {"a new container", false, false, 5},
      {"the duplicate", true, false, 7},
  };
  std::string again;
  int failures = 0;
  for (const Step& step : steps) {
    writeFile(input, kPlain);
    const std::string answered =
        owner_.si().vsm_encrypt_a_file(kOwnerChat, owner_.files(), kInput, true);
    ASSERT_FALSE(answered.empty()) << step.what;
    const bool first = again.empty();
    if (first) again = answered;
    EXPECT_EQ(answered, again) << step.what;
    EXPECT_NE(nameOf(again), earlier);
    EXPECT_FALSE(fs::exists(input)) << step.what;
    EXPECT_EQ(removalFailures(), ++failures) << step.what;
    EXPECT_EQ(rowsOf(digest), (std::set<std::string>{"keys " + earlier, "keys " + nameOf(again),
                                                     "file " + again}))
        << step.what;

    ASSERT_EQ(owner_.si().updateSentSplitKeysFileAttributesTB(
                  kOwnerChat, nameOf(again), step.download, step.forward, step.access),
              VSM_SUCCESS);
    notes_.take();
    if (first) deliver(again, sendFirstPoints(again, 2));
    const PeerSplitKeysPtsResponse answer = renew(digest);
    EXPECT_EQ(answer.allowdownload(), step.download) << step.what;
    EXPECT_EQ(answer.allowforward(), step.forward) << step.what;
    EXPECT_EQ(answer.accesstime(), step.access) << step.what;
    EXPECT_TRUE(peerOpens(nameOf(again))) << step.what;
    EXPECT_TRUE(peerOpens(earlier)) << step.what;
  }

  // Once removal works again, the next protect leaves the answered
  // container's rows alone.
  owner_.raw().exec("DROP TRIGGER hold;");
  writeFile(input, kPlain);
  EXPECT_EQ(owner_.si().vsm_encrypt_a_file(kOwnerChat, owner_.files(), kInput, true), again);
  EXPECT_EQ(rowsOf(digest), (std::set<std::string>{"keys " + nameOf(again), "file " + again}));
  EXPECT_EQ(removalFailures(), failures);
}

}  // namespace
