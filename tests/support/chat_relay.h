// Plays the chat client between two or more running cores: protocol
// messages that one core writes in a notification line are handed to the
// core at the other end of the chat as a "produceEvent" of type 6.
//
// Codes 8, 10, 20 to 23, 28, 30, 32 and 33 go to the peer of the line's
// "chatId"; codes 27, 29, 31 and 34 to the peer of its "fwdToChatId". Each
// side knows a chat by its own chat id, so a chat is connected as a pair of
// (core, chat id) ends.
#ifndef VSM_TESTS_CHAT_RELAY_H_
#define VSM_TESTS_CHAT_RELAY_H_

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core_process.h"

// One notification line, read back.
struct Notification {
  int code = 0;
  int chatId = 0;
  int fwdToChatId = 0;
  int seqNo = 0;
  std::string pdu;  // the message bytes
};

// The notification in line, or nothing when line is not a notification.
std::optional<Notification> parseNotification(const std::string& line);

// A "produceEvent" request line with every member; the texts default to "".
std::string produceEventRequest(int eventType, int chatId, int seqno,
                                const std::string& mName = std::string(),
                                const std::string& pdu = std::string(),
                                const std::string& mID = std::string(),
                                const std::string& pCode = std::string());

class ChatRelay {
 public:
  // Connects chat `chatIdAtA` of a with chat `chatIdAtB` of b, both ways.
  void connect(CoreProcess& a, int chatIdAtA, CoreProcess& b, int chatIdAtB);

  // Waits for the next notification of `from` with this code (other lines
  // go to from.takeSkipped()) and delivers its message to the other end
  // when the code is one that travels. Nothing on time-out.
  std::optional<Notification> expect(CoreProcess& from, int code,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(60));

  // Delivers the message of a notification that `from` wrote; false when
  // the code does not travel or the chat is not connected.
  bool deliver(CoreProcess& from, const Notification& note);

 private:
  struct End {
    CoreProcess* core;
    int chatId;
  };
  struct Chat {
    End a;
    End b;
  };
  std::optional<End> peerOf(const CoreProcess& core, int chatId) const;

  std::vector<Chat> chats_;
  int nextSeqno_ = 9000;  // seqnos of relayed events, apart from the test's own
};

#endif  // VSM_TESTS_CHAT_RELAY_H_
