// Fixture for the file-protection flow tests: the two sides of one chat,
// each in its own working directory with its own SystemInstance, seeded as
// peer set-up leaves them, and a capture of the notification lines.
#ifndef VSM_TESTS_FLOWS_FIXTURE_H_
#define VSM_TESTS_FLOWS_FIXTURE_H_

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "VessomarBlob.pb.h"
#include "VessomarProtocol.pb.h"
#include "scratch_dir.h"
#include "vsm_db_table_fixture.h"
#include "vsm_si.h"
#include "vsm_stdout.h"

// One side of the chat: a scratch directory (not entered) holding its data
// directory, database and files.
class ChatSide {
 public:
  ChatSide() : dir_(false) {
    // The instance takes its data directory from the working directory.
    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
    si_.emplace();
    std::filesystem::current_path(previous);
    raw_.emplace(si_->getDatabasePath());
  }

  SystemInstance& si() { return *si_; }
  RawDb& raw() { return *raw_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  std::string files() const { return (dir_.path() / "files").string(); }

  // A protected chat sharing the record "kdf_1" (images 1_1.png, 1_2.png):
  // the owner's copies in its sent/ directory...
  void seedAsOwner(int chatId) {
    seedChat(chatId);
    const std::string sent = imageDir(chatId, "sent");
    si_->insertSentKdfsTB(chatId, "kdf_1", sent, "Vess_HKDF_a_1", "1_1.png", "1_2.png", "info");
  }
  // ...and the peer's byte-identical copies in its received/ directory.
  void seedAsPeer(int chatId) {
    seedChat(chatId);
    const std::string received = imageDir(chatId, "received");
    si_->insertReceivedKdfsTB(chatId, "kdf_1", received, "Vess_HKDF_a_1", "1_1.png", "1_2.png",
                              "info");
  }
  std::string imageDir(int chatId, const std::string& kind) {
    std::string dir = si_->getHomePath() + "chats/" + std::to_string(chatId) + "/" + kind + "/";
    writeFile(dir + "1_1.png", "\x89PNG key material image");
    writeFile(dir + "1_2.png", "\x89PNG salt image");
    return dir;
  }

 private:
  void seedChat(int chatId) {
    si_->setChat(chatId, VSM_CHAT_TYPE_SINGLE, "peer");
    si_->updateChatProtection(chatId, 1);
  }

  ScratchDir dir_;
  std::optional<SystemInstance> si_;
  std::optional<RawDb> raw_;
};

// A notification line, decoded.
struct Note {
  int code = -1;
  int chatId = -1;
  int seqNo = -1;
  std::string pdu;
};

inline Note parseNote(const std::string& line) {
  Note note;
  cJSON* doc = cJSON_Parse(line.c_str());
  if (doc == nullptr) return note;
  note.code = cJSON_GetObjectItem(doc, "message_type")->valueint;
  note.chatId = cJSON_GetObjectItem(doc, "chatId")->valueint;
  note.seqNo = cJSON_GetObjectItem(doc, "seqNo")->valueint;
  const cJSON* byte = nullptr;
  cJSON_ArrayForEach(byte, cJSON_GetObjectItem(doc, "pdu")) {
    note.pdu += static_cast<char>(byte->valueint);
  }
  cJSON_Delete(doc);
  return note;
}

// Collects the notification lines while it lives; onLine, when set, runs as
// each line is written.
class NoteSink {
 public:
  NoteSink() {
    vsm_set_line_sink([this](const std::string& line) {
      if (onLine) onLine(line);
      std::lock_guard<std::mutex> lock(mutex_);
      notes_.push_back(parseNote(line));
    });
  }
  ~NoteSink() { vsm_set_line_sink({}); }
  NoteSink(const NoteSink&) = delete;
  NoteSink& operator=(const NoteSink&) = delete;

  std::vector<Note> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Note> out;
    out.swap(notes_);
    return out;
  }

  std::function<void(const std::string&)> onLine;

 private:
  std::mutex mutex_;
  std::vector<Note> notes_;
};

inline Blob readBlob(const std::string& path) {
  Blob blob;
  EXPECT_TRUE(blob.ParseFromString(readFile(path))) << path;
  return blob;
}

inline void writeBlob(const std::string& path, const Blob& blob) {
  std::string bytes;
  blob.SerializeToString(&bytes);
  writeFile(path, bytes);
}

inline VessPDU parsePdu(const std::string& bytes) {
  VessPDU pdu;
  EXPECT_TRUE(pdu.ParseFromString(bytes));
  return pdu;
}

#endif  // VSM_TESTS_FLOWS_FIXTURE_H_
