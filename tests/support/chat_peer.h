// One chat partner in an end-to-end test: a running program in a scratch
// directory of its own, driven as a chat client drives it. Requests are
// answered through call()/member(); the notifications raised meanwhile are
// collected, every output line being checked to be one whole JSON object.
#ifndef VSM_TESTS_CHAT_PEER_H_
#define VSM_TESTS_CHAT_PEER_H_

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "chat_relay.h"
#include "core_process.h"
#include "request_lines.h"
#include "scratch_dir.h"

class ChatPeer {
 public:
  // `chat` is the chat settle() and receive() use; sequence numbers of the
  // requests count up from firstSeqno. `binary` is the build of the program
  // to run.
  ChatPeer(int chat, int firstSeqno, const std::string& binary = VSM_CORE_BINARY);

  CoreProcess& core() { return *core_; }
  int chat() const { return chat_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

  // The result text of a request ("<error>" for an error response).
  std::string call(const std::string& method, const std::string& params);
  // The one member of a structured result.
  std::string member(const std::string& method, const std::string& params, const char* name);
  // The sequence number of the last request or event sent.
  int lastSeqno() const { return seq_; }
  // A request without a response line; its sequence number.
  int send(const std::string& method, const std::string& params);
  // A "produceEvent" request; its sequence number.
  int event(int type, int chat, const std::string& pdu = std::string(),
            const std::string& mName = std::string(), const std::string& mID = std::string());
  // A message from the other side of chat(); the event's sequence number.
  int receive(const std::string& pdu) { return event(6, chat_, pdu); }

  // Waits until every event queued so far has been handled and returns the
  // notifications collected since the last take(). Events are handled in
  // order, and the last one is a message that does not parse, which answers
  // with a failure under its own sequence number.
  std::vector<Notification> settle();
  std::vector<Notification> take();

  // The owner's side of sharing a protected file: records the peer's rights
  // on `container` (its path) in chat `chatId` ("setFileAttributes" with
  // "outgoing":1 and `rights`, the members that follow), then asks for the
  // first points. The one notification that carries them (code 23, under
  // the sequence number of that request).
  Notification grantPoints(int chatId, const std::string& container, const std::string& rights);

  // Copies `container` into the folder's "inbox" (unless a copy is there)
  // and opens the copy as a container received on chat `chatId`
  // ("decryptFile", "direction" 0); the answer.
  std::string openReceived(int chatId, const std::filesystem::path& container);

  // Runs SQL on the program's database from a connection of the test's own.
  void exec(const std::string& sql);

  // Whether a failure (code 1) was among the notifications collected; the
  // barriers of settle() do not count.
  bool sawFailure() const { return sawFailure_; }

  // Ends the program at once, as a crash would (SIGKILL), and waits for it.
  void kill();
  // Starts the program again in the same folder; its event loop waits for
  // "startEventLoop" as at any start. Whatever core() returned before is
  // gone.
  void restart();

 private:
  void keep(const std::vector<std::string>& lines);

  ScratchDir dir_;
  std::string binary_;
  std::unique_ptr<CoreProcess> core_;
  int chat_;
  int seq_;
  std::vector<Notification> notes_;
  bool sawFailure_ = false;
};

// The one notification of notes, which must carry `code`.
Notification onlyNote(const std::vector<Notification>& notes, int code);

#endif  // VSM_TESTS_CHAT_PEER_H_
