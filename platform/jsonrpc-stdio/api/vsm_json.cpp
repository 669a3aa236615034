/*
 * Copies cJSON's printed text into a std::string and frees the buffer, and converts strings to
 * byte vectors and back, one byte per character.
 */
#include "vsm_json.h"

#include <cstdlib>

std::string printCompact(const cJSON* item) {
  char* printed = cJSON_PrintUnformatted(item);
  // A failed print gives an empty string, which formatNotification treats as nothing to send.
  if (printed == nullptr) return std::string();
  std::string text(printed);
  cJSON_free(printed);
  return text;
}

std::vector<unsigned char> stringToByteArray(const std::string& text) {
  return std::vector<unsigned char>(text.begin(), text.end());
}

std::string byteArrayToString(const std::vector<unsigned char>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}
