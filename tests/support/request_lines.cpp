/*
 * Builds client request lines by concatenation, with method and params inserted unescaped, while
 * jsonQuoted escapes any text through cJSON.
 */
#include "request_lines.h"

#include <cjson/cJSON.h>

std::string requestLine(const std::string& method, const std::string& params, int seqno) {
  // For example ("ping", "{}", 3) gives {"jsonrpc":"2.0","method":"ping","params":{},"seqno":3}.
  return R"({"jsonrpc":"2.0","method":")" + method + R"(","params":)" + params +
         R"(,"seqno":)" + std::to_string(seqno) + "}";
}

std::string jsonQuoted(const std::string& text) {
  cJSON* item = cJSON_CreateString(text.c_str());
  char* printed = cJSON_PrintUnformatted(item);
  std::string out = printed;
  cJSON_free(printed);
  cJSON_Delete(item);
  return out;
}
