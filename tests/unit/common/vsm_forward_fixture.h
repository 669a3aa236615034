// Fixture for the forward tests: three sides, each with its own working
// directory and SystemInstance. The owner protected a file for its chat with
// the forwarder; the forwarder received it with the first points and may
// forward it to its chat with the recipient. Owner and recipient share no
// chat. Messages go from side to side through the received-message
// dispatcher, as the chat client would carry them.
#ifndef VSM_TESTS_FORWARD_FIXTURE_H_
#define VSM_TESTS_FORWARD_FIXTURE_H_

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "chat_relay.h"
#include "log_capture.h"
#include "vsm_flows_fixture.h"
#include "vsm_fsm.h"

constexpr int kOwnerChat = 7;       // the owner's chat with the forwarder
constexpr int kFromOwner = 12;      // the forwarder's chat with the owner
constexpr int kToRecipient = 9;     // the forwarder's chat with the recipient
constexpr int kFromForwarder = 21;  // the recipient's chat with the forwarder
constexpr int kSeq = 55;

class ForwardSides {
 public:
  ForwardSides() {
    vsm_set_line_sink([this](const std::string& line) {
      std::optional<Notification> note = parseNotification(line);
      ASSERT_TRUE(note) << line;
      std::lock_guard<std::mutex> lock(mutex_);
      notes_.push_back(*note);
    });
    // The owner's record "kdf_1" with the forwarder; each side's own record
    // of the forwarder-recipient chat is "kdf_f", on other images.
    owner_.seedAsOwner(kOwnerChat);
    forwarder_.seedAsPeer(kFromOwner);
    seedChat(forwarder_, kToRecipient, "sent");
    seedChat(recipient_, kFromForwarder, "received");
    recipient_.si().setConfig("user_id", "rita@example.org");
    recipient_.si().setConfig("username", "Rita");
  }
  ~ForwardSides() { vsm_set_line_sink(nullptr); }
  ForwardSides(const ForwardSides&) = delete;
  ForwardSides& operator=(const ForwardSides&) = delete;

  // A protected chat whose own record "kdf_f" names f_1.png and f_2.png.
  static void seedChat(ChatSide& side, int chatId, const std::string& kind) {
    SystemInstance& si = side.si();
    si.setChat(chatId, VSM_CHAT_TYPE_SINGLE, "peer");
    si.updateChatProtection(chatId, 1);
    const std::string dir = si.getHomePath() + "chats/" + std::to_string(chatId) + "/" + kind + "/";
    writeFile(dir + "f_1.png", "\x89PNG forwarder's own key material");
    writeFile(dir + "f_2.png", "\x89PNG forwarder's own salt");
    if (kind == "sent") {
      si.insertSentKdfsTB(chatId, "kdf_f", dir, "Vess_HKDF_f", "f_1.png", "f_2.png", "info f");
    } else {
      si.insertReceivedKdfsTB(chatId, "kdf_f", dir, "Vess_HKDF_f", "f_1.png", "f_2.png", "info f");
    }
  }

  std::vector<Notification> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Notification> out;
    out.swap(notes_);
    return out;
  }

  // The one notification raised since the last take(), which must carry
  // `code`.
  Notification only(int code) {
    std::vector<Notification> notes = take();
    EXPECT_EQ(notes.size(), 1u);
    if (notes.empty()) return Notification();
    EXPECT_EQ(notes[0].code, code);
    return notes[0];
  }

  // The message of the one notification raised since the last take(),
  // which must carry `code` on chatId for fwdToChatId, the fixture's
  // sequence number and a message of `type`.
  VessPDU onlyMessage(int code, int chatId, int fwdToChatId, int type) {
    const Notification note = only(code);
    EXPECT_EQ(note.chatId, chatId);
    EXPECT_EQ(note.fwdToChatId, fwdToChatId);
    EXPECT_EQ(note.seqNo, kSeq);
    const VessPDU pdu = parsePdu(note.pdu);
    EXPECT_EQ(pdu.msgtype(), type);
    return pdu;
  }

  // A message arrives on `side` from chat chatId, through the dispatcher.
  void receive(ChatSide& side, int chatId, const std::string& bytes) {
    EventPayload event;
    event.eventType = VSM_EVENT_RECEIVED_PEER_PDU;
    event.chatId = chatId;
    event.mName = "peer";
    event.pdu = bytes;
    event.seqno = kSeq;
    vsm_status_t status = VSM_FAILURE;
    vsm_cb_parse_received_pdu(VSM_STATE_WAITING_FOR_ACTION, VSM_EVENT_RECEIVED_PEER_PDU,
                              side.si(), &event, &status);
  }
  void receive(ChatSide& side, int chatId, const VessPDU& pdu) {
    std::string bytes;
    ASSERT_TRUE(pdu.SerializeToString(&bytes));
    receive(side, chatId, bytes);
  }

  // The owner protects `content` for the forwarder, allowing forwards or
  // not for `minutes`, and the forwarder receives the container and its
  // first points. The container's name.
  std::string receiveProtectedFile(const std::string& content = "the forwarded content",
                                   bool allowForward = true, int minutes = 60) {
    content_ = content;
    writeFile(owner_.files() + "/doc.txt", content);
    const std::string container =
        owner_.si().vsm_encrypt_a_file(kOwnerChat, owner_.files(), "doc.txt", false);
    EXPECT_FALSE(container.empty());
    const std::string name = std::filesystem::path(container).filename().string();
    owner_.si().updateSentSplitKeysFileAttributesTB(kOwnerChat, name, true, allowForward,
                                                    minutes);
    owner_.si().vsm_send_first_otsp(kOwnerChat, container, 1);
    const Notification points = only(VSM_APP_STATUS_PEER_OTSP_SPLITKEYS);
    digest_ = parsePdu(points.pdu).splitkeysresp().hash().data();
    receive(forwarder_, kFromOwner, points.pdu);
    EXPECT_TRUE(take().empty());
    std::filesystem::create_directories(forwarder_.files());
    std::filesystem::copy_file(container, forwarder_.files() + "/" + name);
    return name;
  }

  VsmFileResult forward(const std::string& name, bool outgoing = true) {
    return forwarder_.si().vsm_file_forward_peer_add_request(
        kFromOwner, kToRecipient, "Rita", forwarder_.files(), name, outgoing, kSeq);
  }

  // Forwards the file and hands the recipient the message and the copy; the
  // copy's name.
  std::string forwardToRecipient(const std::string& name) {
    const VsmFileResult result = forward(name);
    EXPECT_TRUE(result.success);
    const Notification sent = only(VSM_APP_STATUS_FORWARD_PDU);
    receive(recipient_, kFromForwarder, sent.pdu);
    EXPECT_TRUE(take().empty());
    const std::string copy = std::filesystem::path(result.filepath).filename().string();
    std::filesystem::create_directories(recipient_.files());
    std::filesystem::copy_file(result.filepath, recipient_.files() + "/" + copy);
    return copy;
  }

  std::string openAsRecipient(const std::string& copy) {
    return recipient_.si().vsm_decrypt_a_forwarded_file(kFromForwarder, recipient_.files(), copy,
                                                        false, kSeq);
  }
  std::string openAsForwarder(const std::string& copy) {
    return forwarder_.si().vsm_decrypt_a_forwarded_file(kToRecipient, forwarder_.files(), copy,
                                                        true, kSeq);
  }

  // The recipient's request travels to the owner and the owner's answer
  // back; the notification the owner raised.
  Notification relayRequestToOwner(const VessPDU& request) {
    receive(forwarder_, kToRecipient, request);
    const Notification relayed = only(VSM_APP_STATUS_RELAY_FORWARD_SPLITKEYS_REQUEST);
    receive(owner_, kOwnerChat, relayed.pdu);
    std::vector<Notification> answers = take();
    EXPECT_EQ(answers.size(), 1u);
    return answers.empty() ? Notification() : answers[0];
  }
  void relayAnswerToRecipient(const Notification& answer) {
    receive(forwarder_, kFromOwner, answer.pdu);
    const Notification relayed = only(VSM_APP_STATUS_RELAY_BACKWARD_SPLITKEYS_RESPONSE);
    receive(recipient_, kFromForwarder, relayed.pdu);
    EXPECT_TRUE(take().empty());
  }

  ChatSide owner_;
  ChatSide forwarder_;
  ChatSide recipient_;
  LogCapture log_;
  std::string content_;
  std::string digest_;

 private:
  std::mutex mutex_;
  std::vector<Notification> notes_;
};

// Table tests build a fresh ForwardSides per case; the others share one.
class ForwardTest : public ::testing::Test, public ForwardSides {};

#endif  // VSM_TESTS_FORWARD_FIXTURE_H_
