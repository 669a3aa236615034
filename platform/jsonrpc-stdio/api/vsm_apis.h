// The JSON-RPC front end: request dispatch, responses and the method
// wrappers that turn core results into result texts.
//
// handle_request takes one request line and returns its response line, or
// the empty text when the request gets none ("produceEvent" and "freshOtsp"
// with valid parameters). It never throws and never writes to stdout itself;
// notifications raised while it runs are written before it returns.
#ifndef VSM_APIS_H_
#define VSM_APIS_H_

#include <cjson/cJSON.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "vsm.h"
#include "vsm_si.h"

enum ErrorCode : unsigned {
  SUCCESS = 0,
  INVALID_REQUEST = 1,
  INVALID_PARAMS = 2,
  MISSING_PARAMS = 3,
  METHOD_NOT_FOUND = 4,
  INTERNAL_ERROR = 5,
};

extern MessageQueue<EventPayload> g_mQueue;
extern SystemInstance& si;

// The longest request line served (line break not counted). The largest
// message a peer may send, 5 images of 64 KiB and their records (about
// 330 KB), takes at most 1.7 MB as "pdu" numbers written with ", " between
// them; 4 MiB leaves room for more white space. The limit also bounds what
// one line can make the process hold: "pdu" numbers cost a few bytes each
// (vsm_request_reader.h), but the file flows copy a long text of the line
// several times over, and an answer may send it back at up to four bytes
// of notification line per byte. At 4 MiB the costliest line stays well
// below 128 MiB; at 16 MiB it would not. Longer lines are answered with
// error 1 "Invalid JSON format" (seqNo 0) and dropped as they are read.
inline constexpr std::size_t kMaxRequestLineBytes = 4 * 1024 * 1024;

// The most that queued events may hold (queuedBytes in vsm.h: each event's
// fixed cost, texts and "pdu"), so that a client writing faster than the
// event loop handles cannot make the process grow without end, whatever its
// events hold. Beyond it the request reader waits for a running loop
// to take events off; nothing is dropped. With no loop running, an event
// that does not fit is refused with error 1 and not queued. One line's
// event always fits an empty queue.
inline constexpr std::size_t kMaxQueuedEventBytes = 64 * 1024 * 1024;
static_assert(kMaxRequestLineBytes <= kMaxQueuedEventBytes);

std::string handle_request(const std::string& line);
// The answer to a line longer than kMaxRequestLineBytes; logs it.
std::string handle_overlong_request();
std::string createSuccessResponse(const std::string& result, int seqno);
std::string createErrorResponse(ErrorCode code, const std::string& message, int seqno);

// The members of a request's "params" after the dispatcher's tests passed.
// Integers follow cJSON's valueint: numbers cut toward zero and saturated to
// 32 bits, true is 1, anything else 0. Only members that a method's row of
// the dispatcher's table names are read from the line; an array or object
// member is seen empty, and the number items of "pdu" as bytes.
class RequestParams {
 public:
  RequestParams(const cJSON* params, int seqno, const std::vector<unsigned char>& pdu)
      : params_(params), seqno_(seqno), pdu_(pdu) {}
  const cJSON* item(const char* member) const;
  int integer(const char* member) const;
  std::string text(const char* member) const;
  // Empty when the member is absent.
  std::optional<std::string> optionalText(const char* member) const;
  bool flag(const char* member) const { return integer(member) != 0; }  // numbers as flags
  bool boolean(const char* member) const { return cJSON_IsTrue(item(member)); }
  int seqno() const { return seqno_; }
  // One byte per number item of "pdu" (the low 8 bits of its integer
  // value); other items skipped.
  const std::vector<unsigned char>& pdu() const { return pdu_; }

 private:
  const cJSON* params_;
  int seqno_;
  const std::vector<unsigned char>& pdu_;
};

// ---- Method wrappers -------------------------------------------------------

std::string cjsonVersion(int seqno);
std::string cjsonIsChatClient(const std::string& mimeHeader, int seqno);
bool cjsonSetConfiguration(const std::string& key, const std::string& value);
bool cjsonIsPeerAdded(int chatId);
void cjsonAddMessage(int msgId, int chatId, int fromId, const std::string& msgText,
                     const std::string& msgType, const std::string& mediaPath,
                     const std::string& fileName, int fileSessionTimeout, int canDownload,
                     int canForward, int numPeerSplitKeysRequest, const std::string& forwardedTo,
                     int sentVessomarProtected);
// True only for a chat that is protected and not blocked.
bool cjsonIsChatVessomarProtected(int chatId);
bool cjsonIsMsgVessomarProtected(int chatId, int msgId);
// Deletes a protected chat (blocked or not); false for any other chat.
bool cjsonDeleteChat(int chatId);

// {"encryptedFile": container path, or "" on failure}.
std::string cjsonEncryptFile(int chatId, const std::string& filePath, const std::string& fileName,
                             bool deleteInputFile, int seqno);
// Sends the container's first points; the outcome travels as a
// notification carrying seqno, never as a response.
void cjsonFreshOtsp(int chatId, const std::string& filePath, int seqno);
// {"decryptedFile": output path, a status word, or ""}. A non-zero direction
// opens a container this side protected.
std::string cjsonDecryptFile(int chatId, const std::string& filePath, const std::string& fileName,
                             int direction, int seqno);
// Revokes the peer's access to the container named by fileName (a path is
// reduced to its last component). False for a chat that is not protected,
// for a name with no sent record (nothing is sent then), and when the
// revocation could not be recorded.
bool cjsonRevokeMsg(int chatId, const std::string& fileName);
// {"fileAccessState": "active", "requested", "revoked", "blocked" or
// "invalid state"}. A true `outgoing` reads the record received from the
// peer under fileName, false the record sent to it. No record, or an empty
// fileName: "invalid state".
std::string cjsonGetFileAccessState(int chatId, const std::string& fileName, bool outgoing,
                                    int seqno);
std::string cjsonGetFileForwardAccessState(int chatId, const std::string& fileName,
                                           bool outgoing, int seqno);
// With `outgoing`, records the rights and access time (minutes; one below 0
// as 0, no access) on the sent record of vsmFilename (reduced to its last
// component); otherwise nothing.
void cjsonSetFileAccessState(int chatId, const std::string& vsmFilename, bool outgoing,
                             bool allowDownload, bool allowForward, int accessTime);

// Forwarding. Notifications raised meanwhile carry seqno.
//
// {"forwardedFile": the forwarded copy's path, or "" on every failure}.
// chatId is the chat the container came from; a non-zero outgoing asks that
// the owner's rights allow forwarding.
std::string cjsonForwardFile(int chatId, int forwardToChatId, const std::string& forwardToName,
                             const std::string& filePath, const std::string& fileName,
                             bool outgoing, int seqno);
// {"decryptedFile": output path, a status word, or ""}. A non-zero outgoing
// opens the copy this side forwarded (chatId the recipient chat), zero a
// copy received through a forward (chatId the chat with the forwarder).
std::string cjsonDecryptForwardedFile(int chatId, const std::string& filePath,
                                      const std::string& fileName, bool outgoing, int seqno);
// The user's answer to a relayed request waiting for it on relay chat
// chatId: recipientId's (the forId that notification 19 showed), or without
// it the oldest. True when the request was waiting and the answer went out.
bool cjsonAnswerForwardRequest(int chatId, const std::string& fileName,
                               const std::string& fileHash, bool grant,
                               const std::optional<std::string>& recipientId, int seqno);

#endif  // VSM_APIS_H_
