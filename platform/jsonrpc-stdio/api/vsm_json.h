// Small helpers over cJSON shared by the request loop and the notification
// writer: an owning document handle, compact printing, byte conversions.
#ifndef VSM_JSON_H_
#define VSM_JSON_H_

#include <cjson/cJSON.h>

#include <memory>
#include <string>
#include <vector>

struct JsonDeleter {
  void operator()(cJSON* item) const { cJSON_Delete(item); }
};
using JsonDoc = std::unique_ptr<cJSON, JsonDeleter>;

// Compact JSON text of item; the printed buffer is released.
std::string printCompact(const cJSON* item);

// One byte per character, unchanged, and back.
std::vector<unsigned char> stringToByteArray(const std::string& text);
std::string byteArrayToString(const std::vector<unsigned char>& bytes);

#endif  // VSM_JSON_H_
