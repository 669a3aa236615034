// The request reader against a whole cJSON parse of a line that must be
// one JSON value, held to JSON's rules where cJSON is more lenient: for
// every line, the same verdict (JSON or not) and the same reading of each
// member the dispatcher looks up, "pdu" bytes and texts cut at a U+0000
// included.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "vsm_json.h"
#include "vsm_request_reader.h"

namespace {

const std::vector<std::string> kParamNames = {"chatId", "mID", "pdu", "fileName"};

// Where the whole parse reads a U+0000 (see strictLine).
const std::string kZeroMark = "\xE2\x90\x80";

// A member as the dispatcher sees it: its type, and the value of a scalar.
// A text is read up to its first U+0000, as cJSON's C string ends there.
std::string describe(const cJSON* item) {
  if (item == nullptr) return "absent";
  if (cJSON_IsNumber(item)) {
    return "number " + std::to_string(item->valueint) + " " + std::to_string(item->valuedouble);
  }
  if (cJSON_IsString(item)) {
    const std::string text = item->valuestring;
    return "string " + text.substr(0, text.find(kZeroMark));
  }
  if (cJSON_IsArray(item)) return "array";
  if (cJSON_IsObject(item)) return "object";
  if (cJSON_IsTrue(item)) return "true";
  if (cJSON_IsFalse(item)) return "false";
  return "null";
}

using CutTest = std::function<bool(const cJSON*)>;

// A member, and whether its text holds a U+0000.
std::string describeMember(const cJSON* item, const CutTest& cut) {
  return describe(item) + (cut(item) ? " holding U+0000" : "");
}

// Everything the dispatcher reads of a parsed line, given the "pdu" bytes.
std::string reading(const cJSON* doc, const std::vector<unsigned char>& pdu, const CutTest& cut) {
  if (doc == nullptr) return "not JSON";
  if (!cJSON_IsObject(doc)) return "not an object: " + describe(doc);
  std::string out;
  for (const char* name : {"jsonrpc", "method", "params", "seqno"}) {
    out += std::string(name) + ": " + describeMember(cJSON_GetObjectItem(doc, name), cut) + "\n";
  }
  const cJSON* params = cJSON_GetObjectItem(doc, "params");
  if (!cJSON_IsObject(params)) return out;
  for (const std::string& name : kParamNames) {
    out += "params." + name + ": " +
           describeMember(cJSON_GetObjectItem(params, name.c_str()), cut) + "\n";
  }
  out += "pdu bytes:";
  for (unsigned char byte : pdu) out += " " + std::to_string(byte);
  return out;
}

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// The line as cJSON may read it, or nullopt where JSON's rules refuse what
// cJSON would take: a control character outside a string but JSON's white
// space, one inside a string, a \u escape without four hexadecimal digits.
// Each escaped U+0000 becomes kZeroMark, so that the whole parse shows where
// a text holds one. (Strings are found by their quotes and escapes; where
// that goes wrong, the line is not JSON to cJSON either.)
std::optional<std::string> strictLine(const std::string& line) {
  std::string out;
  bool inString = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const unsigned char c = line[i];
    if (!inString) {
      if (c < 0x20 && c != '\t' && c != '\r' && c != '\n') return std::nullopt;
      inString = c == '"';
      out += line[i];
      continue;
    }
    if (c < 0x20) return std::nullopt;
    if (c == '"') inString = false;
    if (c != '\\' || i + 1 == line.size()) {
      out += line[i];
      continue;
    }
    if (line[i + 1] != 'u') {
      out += line.substr(i++, 2);
      continue;
    }
    const std::string digits = line.substr(i + 2, 4);
    if (digits.size() < 4 || !std::all_of(digits.begin(), digits.end(), isHex)) {
      return std::nullopt;
    }
    out += digits == "0000" ? kZeroMark : line.substr(i, 6);
    i += 5;
  }
  return out;
}

// The reading of the line parsed whole, "pdu" walked item by item. The
// value must end the line: only white space may follow it. A zero byte
// would end cJSON's reading early, so a line holding one is not JSON.
std::string wholeReading(const std::string& line) {
  const bool zeroByte = line.find('\0') != std::string::npos;
  const std::optional<std::string> strict = strictLine(line);
  JsonDoc doc(zeroByte || !strict ? nullptr
                                  : cJSON_ParseWithOpts(strict->c_str(), nullptr, true));
  std::vector<unsigned char> pdu;
  const cJSON* params =
      cJSON_IsObject(doc.get()) ? cJSON_GetObjectItem(doc.get(), "params") : nullptr;
  const cJSON* array = cJSON_IsObject(params) ? cJSON_GetObjectItem(params, "pdu") : nullptr;
  if (!cJSON_IsArray(array)) array = nullptr;  // the dispatcher refuses it
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, array) {
    if (cJSON_IsNumber(item)) pdu.push_back(static_cast<unsigned char>(item->valueint & 0xFF));
  }
  return reading(doc.get(), pdu, [](const cJSON* item) {
    return cJSON_IsString(item) &&
           std::string(item->valuestring).find(kZeroMark) != std::string::npos;
  });
}

std::string readerReading(const std::string& line) {
  const RequestDoc doc = readRequestLine(line, kParamNames);
  return reading(doc.json.get(), doc.pdu, [&doc](const cJSON* item) { return doc.cut(item); });
}

std::string nested(int depth, const std::string& inner) {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

std::string request(const std::string& params) {
  return R"({"jsonrpc":"2.0","method":"produceEvent","params":)" + params + R"(,"seqno":4})";
}

TEST(RequestReader, ReadsEveryLineAsAWholeParseDoes) {
  const std::vector<std::string> lines = {
      // Plain requests, the "pdu" forms the dispatcher accepts, and member
      // lookup: any case, first match, names with escapes.
      request(R"({"chatId":5,"mID":"id","pdu":[8,1,255],"fileName":"f"})"),
      request(R"({"pdu":[8,"x",1,null,true,false,[1,2],{"a":3},7]})"),
      request(R"({"pdu":[256,-1,2.9,-2.9,0,1e12,-1e12,1e400,-0,0.5e1,00012,1E2,1e+2,12e-1]})"),
      request(R"({"pdu":[]})"),
      request(R"({"pdu":[ 1 , 2 ,	3 ]})"),
      request(R"({"pdu":{"a":1}})"),
      request(R"({"pdu":"12"})"),
      request(R"({"PDU":[1],"pdu":[2],"Pdu":[3]})"),
      request(R"({"p\u0064u":[9],"pdu":[2]})"),
      request(R"({"pdu\u0000x":[9],"pdu":[2]})"),
      request(R"({"chatid":1,"CHATID":2,"mid":[1],"mID":"second"})"),
      R"({"JSONRPC":1,"Method":"version","PARAMS":{"chatId":3},"params":{"chatId":4},"SeqNo":2})",
      R"({"jsonrpc":"2.0","method":"m","params":[1,2],"seqno":"5"})",
      R"({"jsonrpc":"2.0","method":"m","params":"text","seqno":7.9})",
      R"({"jsonrpc":[1,[2]],"method":{"a":[]},"params":{"chatId":{"x":[1]},"mID":[[]]},"seqno":[3]})",
      R"({"me\u0074hod":"version","jsonrpc":null,"seqno":-1e12,"other":[1,2,3]})",
      R"({"jsonrpc":"2.0","method":"m\u00e9\ud83d\ude00\n\"\\\/\b\f\r\t","seqno":1})",
      // White space, control bytes, a byte-order mark, text after the
      // value, a zero byte.
      std::string(" \t\r{\"jsonrpc\" : 1 ,\"seqno\"\t:\r 5 } \t\r"),
      std::string(" \t\x01\x1f{\"jsonrpc\" : 1 ,\"seqno\"\x02:\x03 5 } trailing"),
      std::string(" \t\x01\x1f{\"jsonrpc\" : 1 ,\"seqno\"\x02:\x03 5 } \t\r\x01"),
      "{\"jsonrpc\":1}\f", "{\"jsonrpc\":1}\v", "{\"jsonrpc\":1}\x1b", "{\"jsonrpc\":1}\x1f",
      "{\"jsonrpc\":1}\x7f", "\f{\"jsonrpc\":1}", "{\"jsonrpc\":\f1}", "[1,\x01" "2]",
      " \xEF\xBB\xBF{\"jsonrpc\":1}", "{\"jsonrpc\":1}\xEF\xBB\xBF", "\xEF\xBB\xBF\xEF\xBB\xBF" "1",
      "{\"jsonrpc\":1}{\"jsonrpc\":2}", "{\"jsonrpc\":1} {", "[1] 2", "1 2", "\"a\"\"b\"",
      "\xEF\xBB\xBF{\"jsonrpc\":1,\"seqno\":6}",
      "\xEF\xBB\xBF" "1",
      "\xEF\xBB\xBF",
      std::string("{\"jsonrpc\":1,\"seqno\":6}\0garbage", 31),
      std::string("{\"jsonrpc\":1,\0\"seqno\":6}", 24),
      "", "   ", "not json", "{", "}", "[", "{\"a\"", "{\"a\":", "{\"a\":1", "{\"a\":1,}", "[1,]",
      "[,1]", "{,}", "{\"a\" 1}", "{1:2}", "[1 2]", "{\"a\":1 \"b\":2}",
      // Scalars at the top and their edges.
      "null", "nul", "nullx", "true", "truex", "false", "fals", "42", "-", "-x", "+1", "01", "1e",
      "1e5", "1.5.5", "--1", "1-2", ".5", "0x10", "\"str\"", "\"open", "[1,2]", "[1e]", "[1.5.5]",
      "[-]", "[01]", "[1e+]", "[.5]",
      std::string(70, '7'), "[" + std::string(70, '7') + "]", "[" + std::string(63, '7') + "]",
      "[0." + std::string(70, '0') + "1]",
      // Strings: escapes cJSON takes and refuses.
      R"(["\u0041\u00e9\u4e2d"])", R"(["\uD83D\uDE00"])", R"(["\uD83D"])", R"(["\uD83Dx"])",
      R"(["\uD83D\u0041"])", R"(["\uDE00"])", R"(["\uD83D\uDE0"])", R"(["\u12"])", R"(["\u12G4"])",
      R"(["\uZZZZ"])", R"(["\x"])", R"(["\'"])", R"(["a\"b"])", R"(["\\"])", R"(["\"])",
      R"(["\u000\\"])", R"(["\u00\\\\"])", R"(["ab\)", "[\"tab\there\x01\"]",
      "[\"tab\there\"]", "[\"a\x1f\"]", "[\"a\x7f\"]", "[\"a\\\x01\"]",
      "{\"jsonrpc\":1,\"method\":\"line\nbreak\"}", "{\"jsonrpc\":1,\"method\":\"esc\x1b\"}",
      // U+0000 escaped: a text holding one is cut by cJSON; a name holding
      // one is no name the dispatcher looks up.
      request(R"({"mID":"a\u0000b","fileName":"\u0000","chatId":"\\u0000"})"),
      request(R"({"mID\u0000":"x","mID":"y","fileName\u0000x":"z"})"),
      R"({"jsonrpc":"\u0000","method":"version\u0000x","seqno":"1\u0000"})",
      R"({"jsonrpc":1,"me\u0000thod":"version","method":"v"})", R"("a\u0000b")",
      R"(["\u00zz"])", R"(["\u00 0"])", R"(["\u0000\uDC00"])",
      R"({"jsonrpc":1,"method":"\u","seqno":1})",
      // Nesting: cJSON takes at most 1000 arrays and objects, counted alike.
      nested(1000, "1"), nested(1001, "1"), nested(999, "{}"), nested(1000, "{}"),
      request(R"({"pdu":)" + nested(998, "") + "}"), request(R"({"pdu":)" + nested(999, "") + "}"),
      request(R"({"mID":)" + nested(999, "") + "}"),
  };
  for (const std::string& line : lines) EXPECT_EQ(readerReading(line), wholeReading(line)) << line;
}

// Random requests, half of them then damaged byte by byte: the reader and
// the whole parse agree on each.
class RandomLines {
 public:
  std::string next() {
    std::string line = object(0, kTopSpellings);
    if (pick(2)) {
      for (std::size_t i = 1 + pick(3); i > 0 && !line.empty(); --i) damage(line);
    }
    return line;
  }

 private:
  std::size_t pick(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_);
  }

  const std::string& any(const std::vector<std::string>& from) { return from[pick(from.size())]; }

  std::string space() { return pick(4) ? "" : any({" ", "\t", "\r", "  ", "\x0c"}); }

  std::string value(int depth) {
    switch (depth > 3 ? pick(3) : pick(6)) {
      case 0:
        return number();
      case 1:
        return any({R"("")", R"("text")", R"("a\nb")", R"("\u00e9")", R"("\uD83D\uDE00")",
                    R"("\uD83D")", R"("\u12G4")", R"("\x")", "\"tab\there\"",
                    R"("a\u0000b")", R"("\u0000")"});
      case 2:
        return any({"null", "true", "false"});
      case 3:
      case 4: {
        std::string out = "[" + space();
        for (std::size_t i = pick(5); i > 0; --i) {
          out += value(depth + 1) + space() + (i > 1 ? "," + space() : "");
        }
        return out + "]";
      }
      default:
        return object(depth + 1, kParamSpellings);
    }
  }

  std::string number() {
    return any({"0", "7", "255", "256", "-1", "2.9", "-0", "1e3", "1E+2", "12e-1", "1e400",
                "00012", "2147483648", std::string(70, '8')});
  }

  // Mostly numbers, as a "pdu" is.
  std::string pdu() {
    std::string out = "[";
    for (std::size_t i = pick(8); i > 0; --i) {
      out += (pick(4) ? number() : value(2)) + space() + (i > 1 ? "," + space() : "");
    }
    return out + "]";
  }

  std::string object(int depth, const std::vector<std::string>& names) {
    std::string out = "{" + space();
    for (std::size_t i = pick(6); i > 0; --i) {
      const std::string& name = any(names);
      std::string v = value(depth + 1);
      if (depth == 0 && name == R"("params")") v = object(1, kParamSpellings);
      if (depth == 1 && pick(3) && name.find("pdu") != std::string::npos) v = pdu();
      out += name + space() + ":" + space() + v + space() + (i > 1 ? "," + space() : "");
    }
    return out + "}";
  }

  void damage(std::string& line) {
    const std::size_t at = pick(line.size());
    switch (pick(3)) {
      case 0:
        line.erase(at, 1);
        break;
      case 1:
        line.insert(at, any({"{", "}", "[", "]", ",", ":", "\"", "\\", "\\u", "-", ".", "e", "0"}));
        break;
      default:
        line[at] = static_cast<char>(pick(256));
    }
  }

  const std::vector<std::string> kTopSpellings = {
      R"("jsonrpc")", R"("method")", R"("params")", R"("params")", R"("Params")", R"("seqno")",
      R"("SEQNO")", R"("x")", R"("p\u0061rams")"};
  const std::vector<std::string> kParamSpellings = {
      R"("pdu")", R"("pdu")", R"("PDU")", R"("p\u0064u")", R"("chatId")", R"("chatid")",
      R"("mID")", R"("fileName")", R"("other")", R"("pdu\u0000")"};
  std::mt19937 random_{20240611};
};

TEST(RequestReader, AgreesWithAWholeParseOnRandomLines) {
  RandomLines lines;
  for (int round = 0; round < 20000; ++round) {
    const std::string line = lines.next();
    ASSERT_EQ(readerReading(line), wholeReading(line)) << line;
  }
}

}  // namespace
