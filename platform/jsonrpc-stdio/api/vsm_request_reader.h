// Reads a request line into a JSON document that holds only what the
// dispatcher looks at, so that serving a line costs a small multiple of its
// length whatever it holds. A full parse makes one JSON node (about 80
// bytes) per item of every array: 40 times the line for a long "pdu" of
// one-digit numbers.
//
// The line is read as cJSON_ParseWithOpts reads it when the value must end
// the text: the same lines are JSON (its grammar, nesting limit and string
// escapes; after the value only white space, the bytes 1 to 32, may
// follow), except that a line holding a zero byte is not JSON (cJSON would
// stop reading there and miss the rest). Every member the dispatcher looks
// up (cJSON_GetObjectItem: any letter case, the first match wins) has the
// same type and value. Of the line the document keeps:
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
};

RequestDoc readRequestLine(const std::string& line, const std::vector<std::string>& paramNames);

#endif  // VSM_REQUEST_READER_H_
