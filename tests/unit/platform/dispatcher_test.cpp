// The request dispatcher: failures, member lookup, seqno reading and the
// parameter tests of every method.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "state_files.h"
#include "vsm_apis.h"

namespace {

// Builds the exact error answer the dispatcher is expected to give, with members in the order
// jsonrpc, seqNo, error; success answers put result before seqNo instead. The message is inserted
// as given, so it matches only texts that need no escaping. For example, error(4, kNotFound, 5)
// gives {"jsonrpc":"2.0","seqNo":5,"error":{"code":4,"message":"Method not found"}}.
std::string error(int code, const std::string& message, long seq) {
  return R"({"jsonrpc":"2.0","seqNo":)" + std::to_string(seq) + R"(,"error":{"code":)" +
         std::to_string(code) + R"(,"message":")" + message + R"("}})";
}

// Code 1 goes with this message, code 2 with both kMissing and kInvalidParams, and code 4 with
// kNotFound. So code 2 alone does not tell a missing field from a bad parameter; the message text
// does.
const char* kInvalidJson = "Invalid JSON format";
const char* kMissing = "Missing required fields";
const char* kInvalidParams = "One or more parameters are invalid";
const char* kNotFound = "Method not found";

// seqNo is 0 when the line is not JSON or its value is not an object, since there is nothing to
// read it from. Once the line is an object, its seqno is echoed even when jsonrpc or method is
// missing. Method names are matched case-sensitively ("Version" is not found), and isChatClient
// without params is an invalid-parameter failure rather than a missing field.
TEST(Dispatcher, Failures) {
  struct Case {
    // The whole request line as handed to handle_request, with no line break.
    const char* line;
    // The full expected response text, compared byte for byte.
    std::string answer;
  } cases[] = {
      {"not json", error(1, kInvalidJson, 0)},
      {"   ", error(1, kInvalidJson, 0)},
      // More than white space after the value: nothing of the line is
      // served, a second request on it included.
      {R"({"jsonrpc":"2.0","method":"version","seqno":3} x)", error(1, kInvalidJson, 0)},
      {R"({"jsonrpc":"2.0","method":"version","seqno":3}{"jsonrpc":"2.0","method":"version","seqno":4})",
       error(1, kInvalidJson, 0)},
      {R"({"jsonrpc":"2.0","method":"version","seqno":3},)", error(1, kInvalidJson, 0)},
      {"[1,2] 3", error(1, kInvalidJson, 0)},
      // An escaped lone surrogate names no character: the line is not JSON.
      {R"({"jsonrpc":"2.0","method":"isChatClient","params":{"mimeHeader":"\ud800"},"seqno":6})",
       error(1, kInvalidJson, 0)},
      {R"({"jsonrpc":"2.0","method":"isChatClient","params":{"mimeHeader":"a\udc00"},"seqno":6})",
       error(1, kInvalidJson, 0)},
      {R"({"jsonrpc":"2.0","method":"isChatClient","params":{"mimeHeader":"\ud800\u0041"},"seqno":6})",
       error(1, kInvalidJson, 0)},
      {"[1,2]", error(2, kMissing, 0)},
      {"42", error(2, kMissing, 0)},
      {R"("version")", error(2, kMissing, 0)},
      {R"({"method":"version","seqno":3})", error(2, kMissing, 3)},
      {R"({"jsonrpc":"2.0","seqno":3})", error(2, kMissing, 3)},
      {R"({"jsonrpc":"2.0","method":7,"seqno":3})", error(2, kMissing, 3)},
      {R"({"jsonrpc":"2.0","method":"Version","seqno":4})", error(4, kNotFound, 4)},
      {R"({"jsonrpc":"2.0","method":"nosuch","params":{},"seqno":5})", error(4, kNotFound, 5)},
      {R"({"jsonrpc":"2.0","method":"isChatClient","seqno":6})", error(2, kInvalidParams, 6)},
      {R"({"jsonrpc":"2.0","method":"isChatClient","params":{"mimeHeader":1},"seqno":6})",
       error(2, kInvalidParams, 6)},
  };
  // Streaming c.line into the failure message makes a failing case name its own input.
  for (const Case& c : cases) EXPECT_EQ(handle_request(c.line), c.answer) << c.line;
}

TEST(Dispatcher, VersionAndMemberLookup) {
  // The version result is itself JSON carried as a string, hence the escaped quotes. The prefix
  // stops before the seqNo number, so each case appends its number and the closing brace. Changing
  // the reported version means changing this text.
  const std::string version = R"({"jsonrpc":"2.0","result":"{\"version\":\"0.0.9\"}","seqNo":)";
  struct Case {
    const char* line;
    std::string answer;
  } cases[] = {
      {R"({"jsonrpc":"2.0","method":"version","seqno":1})", version + "1}"},
      // Any jsonrpc value; member names in any case; params ignored.
      {R"({"JSONRPC":1,"METHOD":"version","SeqNo":2,"Params":[1]})", version + "2}"},
      // White space after the value: spaces, tabs, a CR (the line break's
      // own CR is gone before the line is read).
      {"{\"jsonrpc\":\"2.0\",\"method\":\"version\",\"seqno\":3} \t \r", version + "3}"},
      // seqno: saturated, cut toward zero, 0 when absent or not a number.
      {R"({"jsonrpc":"2.0","method":"version","seqno":1e12})", version + "2147483647}"},
      {R"({"jsonrpc":"2.0","method":"version","seqno":-1e12})", version + "-2147483648}"},
      {R"({"jsonrpc":"2.0","method":"version","seqno":7.9})", version + "7}"},
      {R"({"jsonrpc":"2.0","method":"version","seqno":-7.9})", version + "-7}"},
      {R"({"jsonrpc":"2.0","method":"version"})", version + "0}"},
      {R"({"jsonrpc":"2.0","method":"version","seqno":"5"})", version + "0}"},
      {R"({"jsonrpc":"2.0","method":"version","seqno":true})", version + "1}"},
  };
  // Worked values from the cases: 1e12 exceeds the 32-bit range and becomes 2147483647, and -7.9
  // truncates to -7, not -8. A boolean true reads as 1, while the string "5" is not a number and
  // gives 0.
  for (const Case& c : cases) EXPECT_EQ(handle_request(c.line), c.answer) << c.line;
}

// Header names are matched with case significant: "Chat-Version" after a CRLF gives true, while
// the lowercase name gives false.
TEST(Dispatcher, IsChatClient) {
  // The Chat-Version header follows another header line, so it need not come first.
  EXPECT_EQ(
      handle_request(
          R"({"jsonrpc":"2.0","method":"isChatClient","params":{"mimeHeader":"From: a\r\nChat-Version: 1.0\r\n"},"seqno":9})"),
      R"({"jsonrpc":"2.0","result":"{\"isChatClient\":\"true\"}","seqNo":9})");
  // A non-matching header is still a success, answered "false", and not an error.
  EXPECT_EQ(
      handle_request(
          R"({"jsonrpc":"2.0","method":"isChatClient","params":{"mimeHeader":"chat-version: 1.0"},"seqno":9})"),
      R"({"jsonrpc":"2.0","result":"{\"isChatClient\":\"false\"}","seqNo":9})");
}

// For every method: requests whose parameters fail a test. A method that is
// not served yet answers 4 whatever its parameters; once served, 2.
struct MethodCase {
  // Put into the request's "method" member unchanged.
  const char* method;
  // Chooses the expected answer at 163: code 2 when true, code 4 when false.
  bool served;
  // Every entry here begins with "", so each method is also tried with no params member at all.
  std::vector<const char*> badParams;  // JSON text of "params", or "" for none
};

// A function-local static, built on first use and returned by reference, so the lists are built
// only once. Each bad entry fails one test, either by missing a member or by having the wrong
// type. The entries also show which members must be numbers and which booleans: deleteInputFile
// refuses 1 and grant refuses 1, while direction, outgoing and allowDownload refuse true.
const std::vector<MethodCase>& methodCases() {
  static const std::vector<MethodCase> cases = {
      {"isChatClient", true, {"", R"({"mimeHeader":null})"}},
      {"setConfiguration", true, {"", R"({"key":"k"})", R"({"key":"k","value":1})"}},
      {"produceEvent",
       true,
       {"",
        R"({"eventType":"1","mID":"","mName":"","msgId":0,"fromId":0,"chatId":1,"pCode":"","filePath":"","fileName":"","direction":0,"pdu":[]})",
        R"({"eventType":1,"mID":"","mName":"","msgId":0,"fromId":0,"chatId":1,"pCode":"","filePath":"","fileName":"","direction":0,"pdu":{}})",
        R"({"eventType":1,"mID":"","mName":"","msgId":0,"fromId":0,"chatId":1,"pCode":"","filePath":"","fileName":"","direction":0})"}},
      {"encryptFile",
       true,
       {"", R"({"chatId":1,"filePath":"d","fileName":"f","deleteInputFile":1})",
        R"({"chatId":"1","filePath":"d","fileName":"f","deleteInputFile":false})"}},
      {"freshOtsp", true, {"", R"({"chatId":1})", R"({"chatId":1,"filePath":2})"}},
      {"decryptFile",
       true,
       {"", R"({"chatId":1,"filePath":"d","fileName":"f","direction":true})"}},
      {"isPeerAdded", true, {"", R"({"chatId":"1"})"}},
      {"addMessage",
       true,
       {"", R"({"chatId":1})",
        // unchecked members must still be there, texts as strings
        R"({"chatId":1,"fileName":"f"})",
        R"({"chatId":1,"fileName":"f","msgId":1,"fromId":1,"fileSessionTimeout":1,"canDownload":1,"canForward":1,"numPeerSplitKeysRequest":1,"sentVessomarProtected":1,"msgText":1,"msgType":"t","mediaPath":"m","forwardedTo":"x"})"}},
      {"isChatVessomarProtected", true, {"", R"({"chatId":null})"}},
      {"isMsgVessomarProtected", true, {"", R"({"chatId":1})"}},
      {"deleteChat", true, {"", R"({"chatId":[1]})"}},
      {"revokeMsg", true, {"", R"({"chatId":1,"fileName":{}})"}},
      {"getFileAccessState", true, {"", R"({"chatId":1,"fileName":"f"})"}},
      {"setFileAttributes",
       true,
       {"", R"({"chatId":1,"vsmFilename":"v","outgoing":1,"allowDownload":true,"allowForward":0,"accessTime":5})"}},
      {"getFileForwardAccessState", true, {"", R"({"chatId":1,"fileName":2,"outgoing":1})"}},
      {"forwardFile",
       true,
       {"", R"({"chatId":1,"forwardToChatId":2,"forwardToName":"r","filePath":"d","fileName":"f"})",
        R"({"chatId":1,"forwardToChatId":"2","forwardToName":"r","filePath":"d","fileName":"f","outgoing":0})",
        R"({"chatId":1,"forwardToChatId":2,"forwardToName":null,"filePath":"d","fileName":"f","outgoing":0})"}},
      {"decryptForwardedFile",
       true,
       {"", R"({"chatId":1,"filePath":"d","fileName":"f","outgoing":true})"}},
      {"answerForwardRequest",
       true,
       {"", R"({"chatId":1,"fileName":"f","fileHash":"h","grant":1})",
        R"({"chatId":1,"fileName":"f","grant":true})",
        // recipientId may be absent; present, it is a string
        R"({"chatId":1,"fileName":"f","fileHash":"h","grant":true,"recipientId":7})",
        R"({"chatId":1,"fileName":"f","fileHash":"h","grant":true,"recipientId":null})"}},
  };
  // The reference stays valid for the whole program, since the vector is static.
  return cases;
}

// Every bad parameter set of every method is sent with seqno 11, and each must be refused without
// anything else being reported.
TEST(Dispatcher, ParameterTestsOfEveryMethod) {
  for (const MethodCase& c : methodCases()) {
    for (const char* params : c.badParams) {
      // Method names hold no quote or backslash, so they are spliced into the JSON raw.
      std::string line = std::string(R"({"jsonrpc":"2.0","method":")") + c.method + "\"";
      // An empty string, tested by its first byte, means the params member is left out.
      if (*params) line += std::string(R"(,"params":)") + params;
      // seqno comes after params, which shows it is read wherever it stands in the object.
      line += R"(,"seqno":11})";
      // Served methods must fail the parameter test (code 2); the rest must be unknown (code 4).
      EXPECT_EQ(handle_request(line),
                c.served ? error(2, kInvalidParams, 11) : error(4, kNotFound, 11))
          << line;
    }
  }
}

// Raw bad bytes inside a string give code 2 (invalid parameter), while an escaped lone surrogate
// gives code 1 (invalid JSON, see Failures). So the UTF-8 test belongs to reading each parameter,
// not to parsing.
TEST(Dispatcher, TextsThatAreNotUtf8AreRefusedWhereTheyEnter) {
  // A lone continuation byte, an overlong "/", a surrogate, a cut sequence.
  for (const std::string bad : {"\x80", "\xC0\xAF", "\xED\xA0\x80", "ab\xE2\x82"}) {
    // The same bad text is placed into a string member of four different methods, so each method's
    // own reading is covered, including a member that has no test of its own.
    const std::string lines[] = {
        R"({"jsonrpc":"2.0","method":"isChatClient","params":{"mimeHeader":")" + bad +
            R"("},"seqno":12})",
        R"({"jsonrpc":"2.0","method":"encryptFile","params":{"chatId":1,"filePath":"d","fileName":")" +
            bad + R"(","deleteInputFile":false},"seqno":12})",
        R"({"jsonrpc":"2.0","method":"produceEvent","params":{"eventType":5,"mID":"","mName":")" +
            bad +
            R"(","msgId":0,"fromId":0,"chatId":1,"pCode":"","filePath":"","fileName":"","direction":0,"pdu":[]},"seqno":12})",
        // A member read without a test.
        R"({"jsonrpc":"2.0","method":"addMessage","params":{"chatId":1,"fileName":"f","msgId":1,"fromId":1,"fileSessionTimeout":1,"canDownload":1,"canForward":1,"numPeerSplitKeysRequest":1,"sentVessomarProtected":1,"msgText":")" +
            bad + R"(","msgType":"t","mediaPath":"m","forwardedTo":"x"},"seqno":12})",
    };
    // Every line must be refused with seqNo 12, which shows the seqno was still read from a line
    // holding bad bytes.
    for (const std::string& line : lines) {
      EXPECT_EQ(handle_request(line), error(2, kInvalidParams, 12)) << line;
    }
  }
  // Escaped or raw, text that is UTF-8 passes.
  EXPECT_EQ(
      handle_request(std::string(R"({"jsonrpc":"2.0","method":"isChatClient","params":)") +
                     R"({"mimeHeader":"Subject: caf\u00e9 )" + "\xE2\x82\xAC\xF0\x9F\x98\x80" +
                     R"(\r\nChat-Version: 1.0"},"seqno":13})"),
      R"({"jsonrpc":"2.0","result":"{\"isChatClient\":\"true\"}","seqNo":13})");
}

// A line is JSON text: between and after its tokens only spaces, tabs and
// CRs, no control character unescaped inside a string. Anything else is no
// request: error 1, "seqNo" 0. A byte-order mark may begin the line.
TEST(Dispatcher, LinesFollowJsonsRulesOnWhiteSpaceAndControlCharacters) {
  // The answer to the request below, with its seqNo 3.
  const std::string version = R"({"jsonrpc":"2.0","result":"{\"version\":\"0.0.9\"}","seqNo":3})";
  // Any framing fault gives code 1 and seqNo 0, even though the request inside carries seqno 3.
  const std::string invalid = error(1, kInvalidJson, 0);
  // The request that each before/after pair surrounds.
  const std::string request = R"({"jsonrpc":"2.0","method":"version","seqno":3})";
  // Bytes placed before and after the request. The byte-order mark is accepted only as the very
  // first bytes, and is refused after a space or at the end. \f and \v count as white space for
  // C's isspace, but JSON refuses them here.
  const struct {
    std::string before;
    std::string after;
    std::string answer;
  } tails[] = {
      {"", " ", version},
      {"", "\t", version},
      {"", "\r", version},
      {" \t\r", " \t\r", version},
      {"\xEF\xBB\xBF", "", version},
      {"\xEF\xBB\xBF ", " ", version},
      {" \xEF\xBB\xBF", "", invalid},
      {"", "\xEF\xBB\xBF", invalid},
      {"", "\f", invalid},
      {"", "\v", invalid},
      {"", "\x01", invalid},
      {"", "\x1b", invalid},
      {"", "\x1f", invalid},
      {"", "\x7f", invalid},
      {"", std::string(1, '\0'), invalid},
      {"\f", "", invalid},
      {"\x1b", "", invalid},
  };
  // PrintToString shows control bytes escaped, so a failure message stays readable.
  for (const auto& t : tails) {
    EXPECT_EQ(handle_request(t.before + request + t.after), t.answer)
        << ::testing::PrintToString(t.before) << " " << ::testing::PrintToString(t.after);
  }
  // Inside a request, between its tokens and inside its texts.
  const std::string isChatClient = R"({"jsonrpc":"2.0","method":"isChatClient","params":)";
  // The expected answer when the request inside is accepted, echoing seqno 4.
  const std::string found = R"({"jsonrpc":"2.0","result":"{\"isChatClient\":\"true\"}","seqNo":4})";
  const struct {
    std::string line;
    std::string answer;
  } inside[] = {
      {isChatClient + R"({"mimeHeader":"a\r\nChat-Version: 1.0\t"},"seqno":4})", found},
      {isChatClient + "\t{ \"mimeHeader\"\r:\"Chat-Version: 1.0\" } ,\"seqno\":4}", found},
      {isChatClient + "\f{\"mimeHeader\":\"Chat-Version: 1.0\"},\"seqno\":4}", invalid},
      {isChatClient + "{\"mimeHeader\":\x01\"Chat-Version: 1.0\"},\"seqno\":4}", invalid},
      {isChatClient + "{\"mimeHeader\":\"a\r\nChat-Version: 1.0\"},\"seqno\":4}", invalid},
      {isChatClient + "{\"mimeHeader\":\"Chat-Version: 1.0\t\"},\"seqno\":4}", invalid},
      {isChatClient + "{\"mimeHeader\":\"\x1b[2JChat-Version: 1.0\"},\"seqno\":4}", invalid},
      {isChatClient + "{\"mimeHeader\":\"Chat-Version: 1.0\x1f\"},\"seqno\":4}", invalid},
      {isChatClient + "{\"mime\x01Header\":\"Chat-Version: 1.0\"},\"seqno\":4}", invalid},
      {isChatClient + R"({"mimeHeader":"Chat-Version: 1.0\u00zz"},"seqno":4})", invalid},
      // DEL is no control character to JSON.
      {isChatClient + "{\"mimeHeader\":\"Chat-Version: 1.0\x7f\"},\"seqno\":4}", found},
  };
  // PrintToString is used again because these lines hold raw control bytes.
  for (const auto& c : inside) {
    EXPECT_EQ(handle_request(c.line), c.answer) << ::testing::PrintToString(c.line);
  }
}

// The core takes a text up to its first zero, so a text parameter holding
// U+0000 would act as a shorter one (another configuration key, another
// file): every method refuses it as an invalid parameter, and nothing
// changes. A member name holding U+0000 is no parameter's name.
TEST(Dispatcher, TextsHoldingAZeroAreRefused) {
  // "@" marks the text under test, in otherwise sound parameters.
  const struct {
    // Named only for the failure output and the request line.
    const char* method;
    // Holds exactly one "@", at a text member the method tests.
    const char* params;
  } cases[] = {
      {"isChatClient", R"({"mimeHeader":"@"})"},
      {"setConfiguration", R"({"key":"@","value":"v"})"},
      {"setConfiguration", R"({"key":"k","value":"@"})"},
      {"produceEvent", R"({"eventType":99,"mID":"@","mName":"","msgId":0,"fromId":0,"chatId":1,"pCode":"","filePath":"","fileName":"","direction":0,"pdu":[]})"},
      {"produceEvent", R"({"eventType":99,"mID":"","mName":"@","msgId":0,"fromId":0,"chatId":1,"pCode":"","filePath":"","fileName":"","direction":0,"pdu":[]})"},
      {"produceEvent", R"({"eventType":99,"mID":"","mName":"","msgId":0,"fromId":0,"chatId":1,"pCode":"@","filePath":"","fileName":"","direction":0,"pdu":[]})"},
      {"produceEvent", R"({"eventType":99,"mID":"","mName":"","msgId":0,"fromId":0,"chatId":1,"pCode":"","filePath":"@","fileName":"","direction":0,"pdu":[]})"},
      {"produceEvent", R"({"eventType":99,"mID":"","mName":"","msgId":0,"fromId":0,"chatId":1,"pCode":"","filePath":"","fileName":"@","direction":0,"pdu":[]})"},
      {"encryptFile", R"({"chatId":1,"filePath":"@","fileName":"f","deleteInputFile":false})"},
      {"encryptFile", R"({"chatId":1,"filePath":"d","fileName":"@","deleteInputFile":false})"},
      {"freshOtsp", R"({"chatId":1,"filePath":"@"})"},
      {"decryptFile", R"({"chatId":1,"filePath":"@","fileName":"f","direction":0})"},
      {"decryptFile", R"({"chatId":1,"filePath":"d","fileName":"@","direction":0})"},
      {"addMessage", R"({"chatId":1,"fileName":"@","msgId":1,"fromId":1,"fileSessionTimeout":1,"canDownload":1,"canForward":1,"numPeerSplitKeysRequest":1,"sentVessomarProtected":1,"msgText":"t","msgType":"t","mediaPath":"m","forwardedTo":"x"})"},
      {"addMessage", R"({"chatId":1,"fileName":"f","msgId":1,"fromId":1,"fileSessionTimeout":1,"canDownload":1,"canForward":1,"numPeerSplitKeysRequest":1,"sentVessomarProtected":1,"msgText":"@","msgType":"t","mediaPath":"m","forwardedTo":"x"})"},
      {"addMessage", R"({"chatId":1,"fileName":"f","msgId":1,"fromId":1,"fileSessionTimeout":1,"canDownload":1,"canForward":1,"numPeerSplitKeysRequest":1,"sentVessomarProtected":1,"msgText":"t","msgType":"@","mediaPath":"m","forwardedTo":"x"})"},
      {"addMessage", R"({"chatId":1,"fileName":"f","msgId":1,"fromId":1,"fileSessionTimeout":1,"canDownload":1,"canForward":1,"numPeerSplitKeysRequest":1,"sentVessomarProtected":1,"msgText":"t","msgType":"t","mediaPath":"@","forwardedTo":"x"})"},
      {"addMessage", R"({"chatId":1,"fileName":"f","msgId":1,"fromId":1,"fileSessionTimeout":1,"canDownload":1,"canForward":1,"numPeerSplitKeysRequest":1,"sentVessomarProtected":1,"msgText":"t","msgType":"t","mediaPath":"m","forwardedTo":"@"})"},
      {"revokeMsg", R"({"chatId":1,"fileName":"@"})"},
      {"getFileAccessState", R"({"chatId":1,"fileName":"@","outgoing":1})"},
      {"setFileAttributes", R"({"chatId":1,"vsmFilename":"@","outgoing":1,"allowDownload":1,"allowForward":0,"accessTime":5})"},
      {"getFileForwardAccessState", R"({"chatId":1,"fileName":"@","outgoing":1})"},
      {"forwardFile", R"({"chatId":1,"forwardToChatId":2,"forwardToName":"@","filePath":"d","fileName":"f","outgoing":0})"},
      {"forwardFile", R"({"chatId":1,"forwardToChatId":2,"forwardToName":"r","filePath":"@","fileName":"f","outgoing":0})"},
      {"forwardFile", R"({"chatId":1,"forwardToChatId":2,"forwardToName":"r","filePath":"d","fileName":"@","outgoing":0})"},
      {"decryptForwardedFile", R"({"chatId":1,"filePath":"@","fileName":"f","outgoing":0})"},
      {"decryptForwardedFile", R"({"chatId":1,"filePath":"d","fileName":"@","outgoing":0})"},
      {"answerForwardRequest", R"({"chatId":1,"fileName":"@","fileHash":"h","grant":true})"},
      {"answerForwardRequest", R"({"chatId":1,"fileName":"f","fileHash":"@","grant":true})"},
      {"answerForwardRequest", R"({"chatId":1,"fileName":"f","fileHash":"h","grant":true,"recipientId":"@"})"},
  };
  auto line = [](const char* method, const std::string& params, const std::string& text) {
    std::string p = params;
    p.replace(p.find('@'), 1, text);
    return std::string(R"({"jsonrpc":"2.0","method":")") + method + R"(","params":)" + p +
           R"(,"seqno":14})";
  };
  // Each line passes the parameter tests with a text of its own there.
  for (const auto& c : cases) {
    // A sound text at the same spot must pass the parameter tests. Otherwise the zero cases below
    // could be refused for another reason and pass for the wrong one.
    const std::string ok = line(c.method, c.params, "ab");
    // EXPECT_NE accepts any other outcome, such as a failure the method reports after its
    // parameters passed.
    EXPECT_NE(handle_request(ok), error(2, kInvalidParams, 14)) << ok;
  }
  while (!g_mQueue.empty()) g_mQueue.dequeue();  // the sound events
  // Taken before the zero cases and compared at 316, so any change that snapshot records in the
  // current directory fails the test.
  const std::map<std::string, std::string> before = snapshot(".");
  for (const std::string zero : {R"(a\u0000b)", R"(\u0000)", R"(ab\u0000)"}) {
    for (const auto& c : cases) {
      const std::string cut = line(c.method, c.params, zero);
      EXPECT_EQ(handle_request(cut), error(2, kInvalidParams, 14)) << cut;
    }
  }
  // Nothing the snapshot covers changed during the refused requests.
  EXPECT_EQ(snapshot("."), before);
  // No refused produceEvent left an event behind.
  EXPECT_TRUE(g_mQueue.empty());

  // A method's name: no method has one holding U+0000.
  EXPECT_EQ(handle_request(R"({"jsonrpc":"2.0","method":"version\u0000x","seqno":15})"),
            error(4, kNotFound, 15));
  // A name holding U+0000 is another member than "key": absent here, and
  // beside the true "key" left aside.
  EXPECT_EQ(handle_request(
                R"({"jsonrpc":"2.0","method":"setConfiguration","params":{"key\u0000x":"k","value":"v"},"seqno":16})"),
            error(2, kInvalidParams, 16));
  // With both names present, the true "key" is used and the call succeeds; the name holding a zero
  // neither stands in for it nor spoils it.
  EXPECT_EQ(handle_request(
                R"({"jsonrpc":"2.0","method":"setConfiguration","params":{"key\u0000x":"a","key":"k","value":"v"},"seqno":17})"),
            R"({"jsonrpc":"2.0","result":"true","seqNo":17})");
}

// For freshOtsp, a seqno that is a string or absent is a parameter failure, answered with seqNo 0.
// Other methods read such a seqno as 0 and carry on (see VersionAndMemberLookup).
TEST(Dispatcher, FreshOtspNeedsANumericSeqno) {
  // The seqno here is the text "3", not a number.
  EXPECT_EQ(handle_request(
                R"({"jsonrpc":"2.0","method":"freshOtsp","params":{"chatId":1,"filePath":"f.vsm"},"seqno":"3"})"),
            error(2, kInvalidParams, 0));
  // No seqno member at all.
  EXPECT_EQ(handle_request(
                R"({"jsonrpc":"2.0","method":"freshOtsp","params":{"chatId":1,"filePath":"f.vsm"}})"),
            error(2, kInvalidParams, 0));
}

// Checks that the builders agree with error() and with the success layout the tests above expect.
TEST(Dispatcher, ResponseBuilders) {
  // The C++ argument holds a, a quote, b; the answer holds the quote escaped as \". The negative
  // seqNo is kept as is.
  EXPECT_EQ(createSuccessResponse("a\"b", -3), R"({"jsonrpc":"2.0","result":"a\"b","seqNo":-3})");
  // METHOD_NOT_FOUND gives code 4, and the text matches error(), member order included.
  EXPECT_EQ(createErrorResponse(METHOD_NOT_FOUND, "Method not found", 8),
            error(4, kNotFound, 8));
}

}  // namespace
