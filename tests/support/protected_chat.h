// A chat as a finished set-up leaves it, written straight into a program's
// database, for tests whose subject comes after the set-up.
#ifndef VSM_TESTS_PROTECTED_CHAT_H_
#define VSM_TESTS_PROTECTED_CHAT_H_

#include <filesystem>
#include <string>

// Makes chat `chatId` of the program whose folder is `dir` (its database
// must exist) known and protected, with one key-derivation record "kdf_1"
// whose two images hold fixed bytes, on the side `kind`: "sent" for the
// side that protects files for the chat, "received" for the side that
// opens them.
void addProtectedChat(const std::filesystem::path& dir, int chatId, const std::string& kind);

#endif  // VSM_TESTS_PROTECTED_CHAT_H_
