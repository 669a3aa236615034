// The method wrappers: each calls the core through `si` and turns the
// outcome into a result text. None raises an error response.
#include <cjson/cJSON.h>

#include "vsm_apis.h"
#include "vsm_json.h"
#include "vsm_logging.h"

namespace {

// The compact JSON text of {"<member>":"<value>"}, as a success response.
std::string structuredResult(const char* member, const std::string& value, int seqno) {
  JsonDoc doc(cJSON_CreateObject());
  cJSON_AddStringToObject(doc.get(), member, value.c_str());
  return createSuccessResponse(printCompact(doc.get()), seqno);
}

}  // namespace

std::string cjsonVersion(int seqno) { return structuredResult("version", "0.0.9", seqno); }

std::string cjsonIsChatClient(const std::string& mimeHeader, int seqno) {
  bool found = si.containsChatVersion(mimeHeader);
  if (found) {
    VSM_LOG(4, "Chat-Version: 1.0 found!");
  } else {
    VSM_LOG(4, "Chat-Version: 1.0 not found.");
  }
  return structuredResult("isChatClient", found ? "true" : "false", seqno);
}
