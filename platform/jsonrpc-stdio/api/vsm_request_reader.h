// Reads a request line into a JSON document that holds only what the
// dispatcher looks at, so that serving a line costs a small multiple of its
// length whatever it holds. A full parse makes one JSON node (about 80
// bytes) per item of every array: 40 times the line for a long "pdu" of
// one-digit numbers.
//
// The line is read as JSON (RFC 8259) and, within that, as
// cJSON_ParseWithOpts reads it when the value must end the text: its
// nesting limit, its refusal of a lone surrogate escape, and its numbers
// (strtod's reading, which also takes "01" and "1."). White space,
// before, inside and after the value, is the space, the tab and the
// carriage return (a line feed ends the line); a string holds no control
// character (U+0000 to U+001F) unescaped, and a \u escape four hexadecimal
// digits; a zero byte anywhere makes the line no JSON. A UTF-8 byte-order
// mark that begins the line is skipped. Every member the dispatcher looks
// up (cJSON_GetObjectItem: any letter case, the first match wins) has the
// same type and value as in a whole parse; a member name holding U+0000
// (escaped) is none of those names. Of the line the document keeps:
//   - of a top-level object, the first member named "jsonrpc", "method",
//     "params" and "seqno";
//   - of "params", when it is an object, the first member of each name in
//     `paramNames`;
//   - every other array and object in those as an empty one of its kind:
//     the dispatcher tests their type and never reads their items.
// The "pdu" member of "params", when it is an array, comes out as bytes
// instead: one per number item, the low 8 bits of its integer value as
// cJSON gives it (valueint: cut toward zero, saturated to 32 bits); other
// items are skipped. In the document it is an empty array.
#ifndef VSM_REQUEST_READER_H_
#define VSM_REQUEST_READER_H_

#include <string>
#include <vector>

#include "vsm_json.h"

struct RequestDoc {
  JsonDoc json;                    // null when the line is not JSON
  std::vector<unsigned char> pdu;  // the bytes of "params"' "pdu" array
  // The kept strings whose text holds U+0000: cJSON holds them as C
  // strings, cut short at the first.
  std::vector<const cJSON*> cutTexts;

  // Whether item is one of cutTexts.
  bool cut(const cJSON* item) const;
};

RequestDoc readRequestLine(const std::string& line, const std::vector<std::string>& paramNames);

#endif  // VSM_REQUEST_READER_H_
