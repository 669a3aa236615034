/*
 * Decides whether a name is one an image is stored under, and what a path below "chats" is.
 * vsmChatsPlace checks the components by depth: first a chat id made of digits, then "sent" or
 * "received", then an image name that vsmIsImageName accepts.
 */
#include "vsm_image_names.h"

#include <algorithm>
#include <string_view>

#include "vsm_backup_entries.h"
#include "vsm_file_names.h"

namespace {

constexpr std::string_view kImageExtension = ".png";

bool isPrintableAscii(char c) { return c >= ' ' && c <= '~'; }

bool isChatFolderName(const std::string& name) {
  return !name.empty() && name.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

bool vsmIsImageName(const std::string& name) {
  if (name.size() > kMaxFileNameBytes || !name.ends_with(kImageExtension)) return false;
  // The stem is the name without ".png", so ".png" alone has an empty stem and "..png" has the
  // stem ".", and both are refused.
  const std::string_view stem(name.data(), name.size() - kImageExtension.size());
  return !stem.empty() && stem != "." && stem != ".." &&
         std::all_of(name.begin(), name.end(), isPrintableAscii) && vsmIsPlainFileName(name);
}

VsmChatsPlace vsmChatsPlace(const std::vector<std::string>& parts) {
  const std::size_t depth = parts.size();
  if (depth == 0) return VsmChatsPlace::kFolder;
  if (!isChatFolderName(parts[0])) return VsmChatsPlace::kNone;
  if (depth == 1) return VsmChatsPlace::kFolder;
  if (parts[1] != kVsmSentFolderName && parts[1] != kVsmReceivedFolderName) return VsmChatsPlace::kNone;
  if (depth == 2) return VsmChatsPlace::kFolder;
  // Four or more components, such as "7/sent/x/a.png", give kNone, because images lie directly in
  // "sent" or "received".
  return depth == 3 && vsmIsImageName(parts[2]) ? VsmChatsPlace::kImage : VsmChatsPlace::kNone;
}
