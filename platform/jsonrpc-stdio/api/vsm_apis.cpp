/*
 * Turns one JSON-RPC request line into one response line. The request reader parses the line,
 * keeping only params members that some method tests, and the method is looked up by name in a
 * static table. Checks run in a fixed order: parse, presence of jsonrpc and a string method,
 * method lookup, then parameter tests; the first failure picks the error response. The handler
 * then calls the core through RequestParams, which reads params with defaults for absent members.
 * An empty string from a handler means no response line.
 */
#include "vsm_apis.h"

#include <algorithm>
#include <vector>

#include "vsm_apis_events.h"
#include "vsm_json.h"
#include "vsm_logging.h"
#include "vsm_request_reader.h"

// The queue is built before the core instance, so the event loop's link
// exists before the first request is read.
MessageQueue<EventPayload> g_mQueue(kMaxQueuedEventBytes);
SystemInstance& si = SystemInstance::getInstance();

namespace {

// How the dispatcher tests one member of "params". The unchecked kinds are
// read without a type test but must be present (a text must be a string).
// An optional text may be absent; present, it must be a string. Every text
// must be valid UTF-8 (it may come back in a response line) and hold no
// U+0000 (the core takes texts up to their first zero).
enum class Test { kNumber, kString, kBool, kArray, kAnyInteger, kAnyText, kOptionalText };

struct MemberTest {
  const char* member;
  Test test;
};

using MethodHandler = std::string (*)(const RequestParams&);

// Holds a method's name, the params members it tests in order, whether it needs a numeric seqno,
// and its handler. The table's order also sets the order of paramNames.
struct Method {
  const char* name;
  std::vector<MemberTest> tests;
  bool needsNumericSeqno;  // "freshOtsp" hands the seqno to the core
  MethodHandler handler;   // null until the method is served
};

// The result member is always a JSON string, so a boolean comes back as the text "true" or
// "false".
std::string booleanResult(bool value, const RequestParams& p) {
  return createSuccessResponse(value ? "true" : "false", p.seqno());
}

// Built once on first use and never changed afterwards; findMethod and paramNames both walk it.
const std::vector<Method>& methods() {
  static const std::vector<Method> table = {
      {"version", {}, false, [](const RequestParams& p) { return cjsonVersion(p.seqno()); }},
      {"isChatClient",
       {{"mimeHeader", Test::kString}},
       false,
       [](const RequestParams& p) { return cjsonIsChatClient(p.text("mimeHeader"), p.seqno()); }},
      {"startEventLoop",
       {},
       false,
       [](const RequestParams& p) {
         cjsonStartEventLoop();
         return createSuccessResponse("Native event loop started", p.seqno());
       }},
      {"setConfiguration",
       {{"key", Test::kString}, {"value", Test::kString}},
       false,
       [](const RequestParams& p) {
         return booleanResult(cjsonSetConfiguration(p.text("key"), p.text("value")), p);
       }},
      {"produceEvent",
       {{"eventType", Test::kNumber},
        {"mID", Test::kString},
        {"mName", Test::kString},
        {"msgId", Test::kNumber},
        {"fromId", Test::kNumber},
        {"chatId", Test::kNumber},
        {"pCode", Test::kString},
        {"filePath", Test::kString},
        {"fileName", Test::kString},
        {"direction", Test::kNumber},
        {"pdu", Test::kArray}},
       false,
       [](const RequestParams& p) {
         // A full event queue is the only case that answers; an accepted event gets no response
         // line.
         if (!cjsonProduceEvent(eventPayloadFromParams(p))) {
           return createErrorResponse(INVALID_REQUEST, "Event queue is full", p.seqno());
         }
         return std::string();  // no response line
       }},
      {"stopConsumer",
       {},
       false,
       [](const RequestParams& p) {
         cjsonStopConsumer();
         return createSuccessResponse("Native event loop stoped", p.seqno());
       }},
      {"encryptFile",
       {{"chatId", Test::kNumber},
        {"filePath", Test::kString},
        {"fileName", Test::kString},
        {"deleteInputFile", Test::kBool}},
       false,
       [](const RequestParams& p) {
         return cjsonEncryptFile(p.integer("chatId"), p.text("filePath"), p.text("fileName"),
                                 p.boolean("deleteInputFile"), p.seqno());
       }},
      {"freshOtsp",
       {{"chatId", Test::kNumber}, {"filePath", Test::kString}},
       true,
       [](const RequestParams& p) {
         // Nothing is returned here: the result reaches the client as a notification carrying the
         // seqno, which is why this entry requires a numeric seqno.
         cjsonFreshOtsp(p.integer("chatId"), p.text("filePath"), p.seqno());
         return std::string();  // answered by notification only
       }},
      {"decryptFile",
       {{"chatId", Test::kNumber},
        {"filePath", Test::kString},
        {"fileName", Test::kString},
        {"direction", Test::kNumber}},
       false,
       [](const RequestParams& p) {
         return cjsonDecryptFile(p.integer("chatId"), p.text("filePath"), p.text("fileName"),
                                 p.integer("direction"), p.seqno());
       }},
      {"isPeerAdded",
       {{"chatId", Test::kNumber}},
       false,
       [](const RequestParams& p) {
         return booleanResult(cjsonIsPeerAdded(p.integer("chatId")), p);
       }},
      {"addMessage",
       {{"chatId", Test::kNumber},
        {"fileName", Test::kString},
        {"msgId", Test::kAnyInteger},
        {"fromId", Test::kAnyInteger},
        {"fileSessionTimeout", Test::kAnyInteger},
        {"canDownload", Test::kAnyInteger},
        {"canForward", Test::kAnyInteger},
        {"numPeerSplitKeysRequest", Test::kAnyInteger},
        {"sentVessomarProtected", Test::kAnyInteger},
        {"msgText", Test::kAnyText},
        {"msgType", Test::kAnyText},
        {"mediaPath", Test::kAnyText},
        {"forwardedTo", Test::kAnyText}},
       false,
       [](const RequestParams& p) {
         // The integer members here pass on presence alone (kAnyInteger), so a string given for
         // msgId is still read through valueint.
         cjsonAddMessage(p.integer("msgId"), p.integer("chatId"), p.integer("fromId"),
                         p.text("msgText"), p.text("msgType"), p.text("mediaPath"),
                         p.text("fileName"), p.integer("fileSessionTimeout"),
                         p.integer("canDownload"), p.integer("canForward"),
                         p.integer("numPeerSplitKeysRequest"), p.text("forwardedTo"),
                         p.integer("sentVessomarProtected"));
         return createSuccessResponse("Message added to the TB", p.seqno());
       }},
      {"isChatVessomarProtected",
       {{"chatId", Test::kNumber}},
       false,
       [](const RequestParams& p) {
         return booleanResult(cjsonIsChatVessomarProtected(p.integer("chatId")), p);
       }},
      {"isMsgVessomarProtected",
       {{"chatId", Test::kNumber}, {"msgId", Test::kAnyInteger}},
       false,
       [](const RequestParams& p) {
         return booleanResult(
             cjsonIsMsgVessomarProtected(p.integer("chatId"), p.integer("msgId")), p);
       }},
      {"deleteChat",
       {{"chatId", Test::kNumber}},
       false,
       [](const RequestParams& p) {
         return booleanResult(cjsonDeleteChat(p.integer("chatId")), p);
       }},
      {"revokeMsg",
       {{"chatId", Test::kNumber}, {"fileName", Test::kString}},
       false,
       [](const RequestParams& p) {
         return booleanResult(cjsonRevokeMsg(p.integer("chatId"), p.text("fileName")), p);
       }},
      {"getFileAccessState",
       {{"chatId", Test::kNumber}, {"fileName", Test::kString}, {"outgoing", Test::kAnyInteger}},
       false,
       [](const RequestParams& p) {
         // outgoing is only tested for presence here, unlike setFileAttributes, which requires it
         // to be a number.
         return cjsonGetFileAccessState(p.integer("chatId"), p.text("fileName"),
                                        p.flag("outgoing"), p.seqno());
       }},
      {"setFileAttributes",
       {{"chatId", Test::kNumber},
        {"vsmFilename", Test::kString},
        {"outgoing", Test::kNumber},
        {"allowDownload", Test::kNumber},
        {"allowForward", Test::kNumber},
        {"accessTime", Test::kNumber}},
       false,
       [](const RequestParams& p) {
         cjsonSetFileAccessState(p.integer("chatId"), p.text("vsmFilename"), p.flag("outgoing"),
                                 p.flag("allowDownload"), p.flag("allowForward"),
                                 p.integer("accessTime"));
         return createSuccessResponse("File attributes assigned", p.seqno());
       }},
      {"getFileForwardAccessState",
       {{"chatId", Test::kNumber}, {"fileName", Test::kString}, {"outgoing", Test::kAnyInteger}},
       false,
       [](const RequestParams& p) {
         return cjsonGetFileForwardAccessState(p.integer("chatId"), p.text("fileName"),
                                               p.flag("outgoing"), p.seqno());
       }},
      {"forwardFile",
       {{"chatId", Test::kNumber},
        {"forwardToChatId", Test::kNumber},
        {"forwardToName", Test::kString},
        {"filePath", Test::kString},
        {"fileName", Test::kString},
        {"outgoing", Test::kNumber}},
       false,
       [](const RequestParams& p) {
         return cjsonForwardFile(p.integer("chatId"), p.integer("forwardToChatId"),
                                 p.text("forwardToName"), p.text("filePath"), p.text("fileName"),
                                 p.flag("outgoing"), p.seqno());
       }},
      {"decryptForwardedFile",
       {{"chatId", Test::kNumber},
        {"filePath", Test::kString},
        {"fileName", Test::kString},
        {"outgoing", Test::kNumber}},
       false,
       [](const RequestParams& p) {
         return cjsonDecryptForwardedFile(p.integer("chatId"), p.text("filePath"),
                                          p.text("fileName"), p.flag("outgoing"), p.seqno());
       }},
      {"answerForwardRequest",
       {{"chatId", Test::kNumber},
        {"fileName", Test::kString},
        {"fileHash", Test::kString},
        {"grant", Test::kBool},
        {"recipientId", Test::kOptionalText}},
       false,
       [](const RequestParams& p) {
         return booleanResult(
             cjsonAnswerForwardRequest(p.integer("chatId"), p.text("fileName"),
                                       p.text("fileHash"), p.boolean("grant"),
                                       p.optionalText("recipientId"), p.seqno()),
             p);
       }},
  };
  return table;
}

// A missing member arrives as a null item and fails every test except kOptionalText.
bool passes(const cJSON* item, Test test, const RequestDoc& read) {
  switch (test) {
    case Test::kNumber:
      return cJSON_IsNumber(item);
    case Test::kString:
    case Test::kAnyText:
      return cJSON_IsString(item) && item->valuestring != nullptr && !read.cut(item) &&
             SystemInstance::isValidUtf8(item->valuestring);
    case Test::kBool:
      return cJSON_IsBool(item);
    case Test::kArray:
      return cJSON_IsArray(item);
    case Test::kAnyInteger:
      // Any JSON kind passes, as long as the member is present.
      return item != nullptr;
    case Test::kOptionalText:
      // Recursing with kString holds a present optional text to the same rules as a required one.
      return item == nullptr || passes(item, Test::kString, read);
  }
  return false;
}

bool paramsPass(const Method& method, const cJSON* params, const cJSON* seqno,
                const RequestDoc& read) {
  for (const MemberTest& t : method.tests) {
    // A missing or non-object params makes every lookup null, so only methods whose tests are all
    // optional, or that have none, pass.
    const cJSON* item = params ? cJSON_GetObjectItem(params, t.member) : nullptr;
    if (!passes(item, t.test, read)) return false;
  }
  // Members are tested in table order and the first failure stops the check; the seqno is tested
  // last.
  return !method.needsNumericSeqno || cJSON_IsNumber(seqno);
}

// Every member name of the table, once: what the request reader keeps of
// "params".
const std::vector<std::string>& paramNames() {
  // Names are kept in order of first appearance, each once; "chatId", used by many methods,
  // appears a single time.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> all;
    for (const Method& method : methods()) {
      for (const MemberTest& t : method.tests) {
        if (std::find(all.begin(), all.end(), t.member) == all.end()) all.push_back(t.member);
      }
    }
    return all;
  }();
  return names;
}

const Method* findMethod(const char* name) {
  for (const Method& method : methods()) {
    // An exact, case-sensitive match; the first entry with the name wins.
    if (std::string(method.name) == name) return &method;
  }
  return nullptr;
}

}  // namespace

const cJSON* RequestParams::item(const char* member) const {
  return params_ ? cJSON_GetObjectItem(params_, member) : nullptr;
}

int RequestParams::integer(const char* member) const {
  const cJSON* value = item(member);
  // An absent member reads as 0; otherwise valueint is read, whatever the member's kind.
  return value ? value->valueint : 0;
}

std::string RequestParams::text(const char* member) const {
  const cJSON* value = item(member);
  // Anything but a string, an absent member included, reads as an empty text.
  return cJSON_IsString(value) && value->valuestring ? value->valuestring : "";
}

std::optional<std::string> RequestParams::optionalText(const char* member) const {
  // An absent member gives nullopt; a present member that is not a string gives an empty text
  // rather than nullopt.
  if (item(member) == nullptr) return std::nullopt;
  return text(member);
}

std::string handle_request(const std::string& line) {
  const RequestDoc read = readRequestLine(line, paramNames());
  const cJSON* request = read.json.get();
  // Unparsable input has no seqno to echo, so the answer carries 0.
  if (!request) return createErrorResponse(INVALID_REQUEST, "Invalid JSON format", 0);

  // Lookups on anything but an object find nothing.
  const bool object = cJSON_IsObject(request);
  const cJSON* jsonrpc = object ? cJSON_GetObjectItem(request, "jsonrpc") : nullptr;
  const cJSON* method = object ? cJSON_GetObjectItem(request, "method") : nullptr;
  const cJSON* params = object ? cJSON_GetObjectItem(request, "params") : nullptr;
  const cJSON* seqnoItem = object ? cJSON_GetObjectItem(request, "seqno") : nullptr;
  // The seqno is read through valueint whatever its kind, and is 0 when absent; only freshOtsp
  // demands that it be a number.
  const int seqno = seqnoItem ? seqnoItem->valueint : 0;

  // jsonrpc only has to be present, of any kind and value, while method must be a string.
  if (!jsonrpc || !cJSON_IsString(method)) {
    return createErrorResponse(INVALID_PARAMS, "Missing required fields", seqno);
  }
  // A name cut at a U+0000 names no method.
  const Method* selected = read.cut(method) ? nullptr : findMethod(method->valuestring);
  // A name with no table entry and an entry without a handler get the same answer.
  if (selected == nullptr || selected->handler == nullptr) {
    return createErrorResponse(METHOD_NOT_FOUND, "Method not found", seqno);
  }
  // A params member of any other kind is tested as if it were absent.
  if (!paramsPass(*selected, cJSON_IsObject(params) ? params : nullptr, seqnoItem, read)) {
    return createErrorResponse(INVALID_PARAMS, "One or more parameters are invalid", seqno);
  }
  // The handler gets the raw params item, the seqno read above and the reader's pdu. The string it
  // returns, possibly empty, is the whole answer.
  return selected->handler(RequestParams(params, seqno, read.pdu));
}

std::string handle_overlong_request() {
  // The overlong line is never parsed, so it is logged at severity 2 and answered like a parse
  // failure, with seqno 0.
  VSM_LOG(2, "Request line longer than %zu bytes dropped", kMaxRequestLineBytes);
  return createErrorResponse(INVALID_REQUEST, "Invalid JSON format", 0);
}

std::string createSuccessResponse(const std::string& result, int seqno) {
  JsonDoc doc(cJSON_CreateObject());
  cJSON_AddStringToObject(doc.get(), "jsonrpc", "2.0");
  cJSON_AddStringToObject(doc.get(), "result", result.c_str());
  // Responses name the sequence number "seqNo", while requests send it as "seqno".
  cJSON_AddNumberToObject(doc.get(), "seqNo", seqno);
  return printCompact(doc.get());
}

std::string createErrorResponse(ErrorCode code, const std::string& message, int seqno) {
  JsonDoc doc(cJSON_CreateObject());
  cJSON_AddStringToObject(doc.get(), "jsonrpc", "2.0");
  cJSON_AddNumberToObject(doc.get(), "seqNo", seqno);
  // The error is a nested object of code and message, placed beside the top-level seqNo.
  cJSON* error = cJSON_CreateObject();
  cJSON_AddNumberToObject(error, "code", code);
  cJSON_AddStringToObject(error, "message", message.c_str());
  cJSON_AddItemToObject(doc.get(), "error", error);
  return printCompact(doc.get());
}
