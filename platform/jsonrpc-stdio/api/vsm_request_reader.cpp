// The reader walks the line once, by JSON's grammar where cJSON is more
// lenient, and writes what it keeps as a reduced text, which cJSON then
// parses: every value kept is cJSON's own reading of it.
#include "vsm_request_reader.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

namespace {

const std::vector<std::string> kTopMembers = {"jsonrpc", "method", "params", "seqno"};
constexpr std::size_t kParamsMember = 2;
constexpr const char* kPduMember = "pdu";

// What the reduced text keeps of a value.
enum class Keep {
  kKind,    // scalars as they stand, arrays and objects empty
  kTop,     // the top-level object: its dispatcher members
  kParams,  // "params": the members the methods read
  kBytes,   // "pdu": its number items as bytes
};

// The comparison of cJSON_GetObjectItem: C strings, ASCII letters in any
// case.
bool sameName(const char* a, const char* b) {
  for (;
       std::tolower(static_cast<unsigned char>(*a)) == std::tolower(static_cast<unsigned char>(*b));
       ++a, ++b) {
    if (*a == '\0') return true;
  }
  return false;
}

constexpr unsigned kNotHex = 0x10000;

// The value of four hexadecimal digits, kNotHex when one is not a digit.
unsigned hex4(const char* digits) {
  unsigned value = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = digits[i];
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'A' && c <= 'F') {
      digit = 10 + c - 'A';
    } else if (c >= 'a' && c <= 'f') {
      digit = 10 + c - 'a';
    } else {
      return kNotHex;
    }
    value = (value << 4) | digit;
  }
  return value;
}

// JSON's white space. A line feed never reaches the reader: it ends the
// line.
bool isWhitespace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// cJSON's integer value of a number.
int valueint(double number) {
  if (number >= INT_MAX) return INT_MAX;
  if (number <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(number);
}

class Reader {
 public:
  Reader(const std::string& line, const std::vector<std::string>& paramNames)
      : text_(line.c_str()),
        end_(std::strlen(text_)),
        size_(line.size()),
        paramNames_(paramNames),
        topSeen_(kTopMembers.size(), false),
        paramSeen_(paramNames.size(), false) {}

  // False when the line is not one JSON value: the line holds more than
  // white space after the value (a second request there, or anything else,
  // would be lost unanswered; a zero byte is no white space), or cJSON would
  // not parse it. A byte-order mark that begins the line is taken: a client
  // may write its lines as UTF-8 with one.
  bool read() {
    if (std::strncmp(text_, "\xEF\xBB\xBF", 3) == 0) pos_ = 3;
    skipWhitespace();
    if (!value(Keep::kTop, true)) return false;
    skipWhitespace();
    return pos_ == size_;
  }

  std::string reduced;
  std::vector<unsigned char> bytes;
  // The kept members whose text holds U+0000: (in "params"?, name).
  std::vector<std::pair<bool, std::string>> cutTexts;

 private:
  bool at(char c) const { return pos_ < end_ && text_[pos_] == c; }
  bool atNumber() const {
    return at('-') || (pos_ < end_ && text_[pos_] >= '0' && text_[pos_] <= '9');
  }

  bool startsWith(std::string_view word) const {
    return end_ - pos_ >= word.size() && std::strncmp(text_ + pos_, word.data(), word.size()) == 0;
  }

  // cJSON would skip every byte up to the space: a form feed or an escape
  // byte between two values is no JSON.
  void skipWhitespace() {
    while (pos_ < end_ && isWhitespace(text_[pos_])) ++pos_;
  }

  void emitSpan(std::size_t from, bool emit) {
    if (emit) reduced.append(text_ + from, pos_ - from);
  }

  bool value(Keep keep, bool emit) {
    const std::size_t from = pos_;
    for (std::string_view literal : {"null", "false", "true"}) {
      if (startsWith(literal)) {
        pos_ += literal.size();
        emitSpan(from, emit);
        return true;
      }
    }
    if (at('"')) {
      if (!string(nullptr)) return false;
      emitSpan(from, emit);
      return true;
    }
    if (atNumber()) {
      if (!number(nullptr)) return false;
      emitSpan(from, emit);
      return true;
    }
    if (at('[')) return array(keep == Keep::kBytes, emit);
    if (at('{')) return object(keep, emit);
    return false;
  }

  // A number as cJSON reads it: strtod over the run of "0-9+-eE." bytes
  // ('.' as the locale's decimal point), so "1e" is the number 1 followed by
  // "e", and "0x1" the number 0 followed by "x1".
  bool number(double* result) {
    std::size_t length = 0;
    bool plain = true;  // an optional minus and digits
    for (;; ++length) {
      const char c = text_[pos_ + length];  // stops at the terminating zero
      if (c >= '0' && c <= '9') continue;
      if (c == '+' || c == '-' || c == 'e' || c == 'E' || c == '.') {
        plain = plain && c == '-' && length == 0;
        continue;
      }
      break;
    }
    // The long "pdu" arrays are made of these: read without strtod.
    const std::size_t sign = text_[pos_] == '-' ? 1 : 0;
    if (plain && length > sign && length - sign <= 9) {
      long magnitude = 0;
      for (std::size_t i = sign; i < length; ++i)
        magnitude = magnitude * 10 + (text_[pos_ + i] - '0');
      if (result) *result = static_cast<double>(sign ? -magnitude : magnitude);
      pos_ += length;
      return true;
    }
    std::string digits(text_ + pos_, length);
    for (char& c : digits) {
      if (c == '.') c = *std::localeconv()->decimal_point;
    }
    char* after = nullptr;
    const double number = std::strtod(digits.c_str(), &after);
    if (after == digits.c_str()) return false;
    if (result) *result = number;
    pos_ += after - digits.c_str();
    return true;
  }

  // A JSON string; *escaped tells whether it holds a backslash. cJSON
  // would take control characters in it as they stand: JSON has them
  // escaped.
  bool string(bool* escaped) {
    const std::size_t open = pos_;
    std::size_t close = open + 1;
    bool backslash = false;
    for (;;) {
      if (close >= end_) return false;
      if (text_[close] == '"') break;
      if (static_cast<unsigned char>(text_[close]) < 0x20) return false;
      if (text_[close] == '\\') {
        backslash = true;
        close += 2;
      } else {
        ++close;
      }
    }
    if (backslash && !escapesValid(open + 1, close)) return false;
    if (escaped) *escaped = backslash;
    pos_ = close + 1;
    return true;
  }

  // The escapes between begin and the closing quote at end, walked as cJSON
  // decodes them (a \u escape takes four hexadecimal digits, as JSON has
  // it: cJSON would read others as a zero).
  bool escapesValid(std::size_t begin, std::size_t end) const {
    for (std::size_t p = begin; p < end;) {
      if (text_[p] != '\\') {
        ++p;
        continue;
      }
      switch (text_[p + 1]) {
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
        case '"':
        case '\\':
        case '/':
          p += 2;
          break;
        case 'u': {
          const std::size_t length = utf16EscapeLength(p, end);
          if (length == 0) return false;
          p += length;
          break;
        }
        default:
          return false;
      }
    }
    return true;
  }

  // The length of the \u escape at p (6, or 12 for a surrogate pair), 0
  // where it is refused.
  std::size_t utf16EscapeLength(std::size_t p, std::size_t end) const {
    if (end - p < 6) return 0;
    const unsigned first = hex4(text_ + p + 2);
    if (first == kNotHex) return 0;
    if (first >= 0xDC00 && first <= 0xDFFF) return 0;
    if (first < 0xD800 || first > 0xDBFF) return 6;
    const std::size_t second = p + 6;
    if (end - second < 6) return 0;
    if (text_[second] != '\\' || text_[second + 1] != 'u') return 0;
    const unsigned low = hex4(text_ + second + 2);
    return low >= 0xDC00 && low <= 0xDFFF ? 12 : 0;
  }

  // Whether the string at [from, to), its escapes valid, holds U+0000: the
  // end of cJSON's C string, which would cut the text there.
  bool holdsZero(std::size_t from, std::size_t to) const {
    for (std::size_t p = from + 1; p + 1 < to; ++p) {
      if (text_[p] != '\\') continue;
      if (text_[p + 1] == 'u' && hex4(text_ + p + 2) == 0) return true;
      ++p;  // the escaped character
    }
    return false;
  }

  // cJSON counts arrays and objects alike toward its nesting limit.
  bool enter() {
    if (depth_ >= CJSON_NESTING_LIMIT) return false;
    ++depth_;
    ++pos_;
    skipWhitespace();
    return true;
  }

  bool array(bool toBytes, bool emit) {
    if (!enter()) return false;
    if (!at(']')) {
      for (;;) {
        skipWhitespace();
        if (toBytes && atNumber()) {
          double number;
          if (!this->number(&number)) return false;
          bytes.push_back(static_cast<unsigned char>(valueint(number) & 0xFF));
        } else if (!value(Keep::kKind, false)) {
          return false;
        }
        skipWhitespace();
        if (!at(',')) break;
        ++pos_;
      }
      if (!at(']')) return false;
    }
    ++pos_;
    --depth_;
    if (emit) reduced += "[]";
    return true;
  }

  bool object(Keep keep, bool emit) {
    if (!enter()) return false;
    const bool members = emit && (keep == Keep::kTop || keep == Keep::kParams);
    if (emit) reduced += '{';
    bool first = true;
    if (!at('}')) {
      for (;;) {
        skipWhitespace();
        const std::size_t nameFrom = pos_;
        bool escaped = false;
        if (!at('"') || !string(&escaped)) return false;
        const std::size_t nameTo = pos_;
        skipWhitespace();
        if (!at(':')) return false;
        ++pos_;
        skipWhitespace();
        Keep child = Keep::kKind;
        const std::string* name = nullptr;
        const bool kept = members && keepMember(keep, nameFrom, nameTo, escaped, &child, &name);
        if (kept) {
          if (!first) reduced += ',';
          first = false;
          reduced.append(text_ + nameFrom, nameTo - nameFrom);
          reduced += ':';
        }
        const std::size_t valueFrom = pos_;
        if (!value(child, kept)) return false;
        if (kept && text_[valueFrom] == '"' && holdsZero(valueFrom, pos_)) {
          cutTexts.emplace_back(keep == Keep::kParams, *name);
        }
        skipWhitespace();
        if (!at(',')) break;
        ++pos_;
      }
      if (!at('}')) return false;
    }
    ++pos_;
    --depth_;
    if (emit) reduced += '}';
    return true;
  }

  // Whether the member named by the string at [from, to) is the first of a
  // name the dispatcher looks up in this object; *child is what is kept of
  // its value, *kept the name it is looked up by. A name holding U+0000 is
  // none of them, though cJSON's C string would end there.
  bool keepMember(Keep keep, std::size_t from, std::size_t to, bool escaped, Keep* child,
                  const std::string** kept) {
    if (escaped && holdsZero(from, to)) return false;
    const std::string name = memberName(from, to, escaped);
    const std::vector<std::string>& names = keep == Keep::kTop ? kTopMembers : paramNames_;
    std::vector<bool>& seen = keep == Keep::kTop ? topSeen_ : paramSeen_;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (!sameName(name.c_str(), names[i].c_str())) continue;
      if (seen[i]) return false;
      seen[i] = true;
      *kept = &names[i];
      if (keep == Keep::kTop) {
        *child = i == kParamsMember ? Keep::kParams : Keep::kKind;
      } else {
        *child = sameName(names[i].c_str(), kPduMember) ? Keep::kBytes : Keep::kKind;
      }
      return true;
    }
    return false;
  }

  // The member name as cJSON holds it.
  std::string memberName(std::size_t from, std::size_t to, bool escaped) const {
    if (!escaped) return std::string(text_ + from + 1, to - from - 2);
    JsonDoc name(cJSON_ParseWithLength(text_ + from, to - from));
    return cJSON_IsString(name.get()) ? name->valuestring : "";
  }

  const char* text_;
  std::size_t end_;   // the first zero byte
  std::size_t size_;  // the whole line
  std::size_t pos_ = 0;
  int depth_ = 0;
  const std::vector<std::string>& paramNames_;
  std::vector<bool> topSeen_;
  std::vector<bool> paramSeen_;
};

}  // namespace

bool RequestDoc::cut(const cJSON* item) const {
  return item != nullptr && std::find(cutTexts.begin(), cutTexts.end(), item) != cutTexts.end();
}

RequestDoc readRequestLine(const std::string& line, const std::vector<std::string>& paramNames) {
  RequestDoc doc;
  Reader reader(line, paramNames);
  if (!reader.read()) return doc;
  doc.json.reset(cJSON_Parse(reader.reduced.c_str()));
  if (!doc.json) return doc;
  doc.pdu = std::move(reader.bytes);
  const cJSON* params = cJSON_GetObjectItem(doc.json.get(), "params");
  for (const auto& [inParams, name] : reader.cutTexts) {
    doc.cutTexts.push_back(cJSON_GetObjectItem(inParams ? params : doc.json.get(), name.c_str()));
  }
  return doc;
}
