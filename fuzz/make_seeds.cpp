// Writes the fuzz targets' fixture, seed corpora and dictionaries anew:
//
//   build-fuzz/fuzz/vsm_fuzz_make_seeds <fuzz folder> <empty work folder>
//
// It sets up a chat as the core does (images drawn by VsmNFT, a
// key-derivation record), protects a small file for it with the real protect
// flow and keeps what that left: the images, the file, its container and the
// split row (fixtures/). From those it builds genuine seeds: a valid request
// for every method, a message of every type, the container, and the
// split-points texts. Outputs are committed; rerun it when a stored format
// changes. It writes only into the two folders it is given.
#include <cjson/cJSON.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "VessomarProtocol.pb.h"
#include "fuzz_fixture.h"
#include "fuzz_io.h"
#include "vsm.h"
#include "vsm_eventlog.h"
#include "vsm_json.h"
#include "vsm_nft.h"
#include "vsm_si.h"
#include "vsm_stdout.h"

namespace fs = std::filesystem;

namespace {

constexpr int kChat = 7;        // the chats of fuzz_state.h
constexpr int kOtherChat = 9;
constexpr int kUnknownChat = 13;
constexpr unsigned char kKeepType = 0xFF;  // the message target's "no type override"

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "make_seeds: %s\n", what.c_str());
  std::exit(1);
}

// ---- The fixture: a chat set up and a file protected by the core ----------

VsmFuzzFixture protectFixtureFile(const std::string& work) {
  SystemInstance si;
  si.setChat(kChat, VSM_CHAT_TYPE_SINGLE, "peer");
  si.updateChatProtection(kChat, 1);
  const std::string sent = si.getHomePath() + "chats/" + std::to_string(kChat) + "/sent/";
  si.createPrivateDirectories(sent);

  VsmFuzzFixture f;
  std::string bunch;
  VsmNFT().createNftBunch(bunch, sent + si.getEpoch(), 3, 3);
  std::vector<std::string> paths;
  si.splitString(paths, bunch, ";");
  if (paths.size() != 3) die("images not drawn");
  for (const std::string& path : paths) {
    const std::string name = fs::path(path).filename().string();
    f.images.emplace_back(name, vsmFuzzReadFile(path));
    si.insertSentKgmsTB(kChat, name, path);
  }
  f.record = {"kdf_" + si.getEpoch() + "_1", sent, "Vess_HKDF_peer_" + si.getEpoch(),
              f.images[1].first, f.images[2].first, "Vess_FooBar_peer_" + si.getEpoch()};
  si.insertSentKdfsTB(kChat, f.record.name, sent, f.record.algo, f.record.ikm, f.record.salt,
                      f.record.info);

  const std::string files = work + "/files";
  fs::create_directories(files);
  f.plainName = "report.txt";
  f.plainBytes = "Quarterly figures, for the peer's eyes only.\n";
  vsmFuzzWriteFile(files + "/" + f.plainName, f.plainBytes);
  const std::string container = si.vsm_encrypt_a_file(kChat, files, f.plainName, false);
  if (container.empty()) die("the protect failed");
  f.containerName = fs::path(container).filename().string();
  f.containerBytes = vsmFuzzReadFile(container);
  std::string kdf;
  if (si.getSentSplitKeysTB(kChat, f.containerName, f.digest, kdf, f.secret, f.ownerPoints,
                            f.allPoints) != VSM_SUCCESS) {
    die("no split row");
  }
  f.record.path.clear();
  return f;
}

// ---- Requests ---------------------------------------------------------------

struct Member {
  const char* name;
  std::function<cJSON*()> value;
};

Member num(const char* name, double value) {
  return {name, [=] { return cJSON_CreateNumber(value); }};
}
Member str(const char* name, std::string value) {
  return {name, [=] { return cJSON_CreateString(value.c_str()); }};
}
Member boolean(const char* name, bool value) {
  return {name, [=] { return cJSON_CreateBool(value); }};
}
Member bytes(const char* name, std::string value) {
  return {name, [=] {
            cJSON* array = cJSON_CreateArray();
            for (unsigned char byte : value) cJSON_AddItemToArray(array, cJSON_CreateNumber(byte));
            return array;
          }};
}

std::string request(const char* method, const std::vector<Member>& params, int seqno) {
  JsonDoc doc(cJSON_CreateObject());
  cJSON_AddStringToObject(doc.get(), "jsonrpc", "2.0");
  cJSON_AddStringToObject(doc.get(), "method", method);
  if (!params.empty()) {
    cJSON* object = cJSON_AddObjectToObject(doc.get(), "params");
    for (const Member& member : params) cJSON_AddItemToObject(object, member.name, member.value());
  }
  cJSON_AddNumberToObject(doc.get(), "seqno", seqno);
  return printCompact(doc.get());
}

std::vector<Member> event(int type, int chatId, const std::string& pdu,
                          std::vector<Member> more = {}) {
  std::vector<Member> members = {num("eventType", type), str("mID", ""), str("mName", "peer"),
                                 num("msgId", 0), num("fromId", 0), num("chatId", chatId),
                                 str("pCode", ""), str("filePath", ""), str("fileName", ""),
                                 num("direction", 0), bytes("pdu", pdu)};
  for (Member& m : more) {
    for (Member& slot : members) {
      if (std::string(slot.name) == m.name) slot = m;
    }
  }
  return members;
}

// ---- Messages ---------------------------------------------------------------

std::string serialized(const VessPDU& pdu) {
  std::string out;
  pdu.SerializeToString(&out);
  return out;
}

void addMaterial(const VsmFuzzFixture& f, VessPDU& pdu) {
  for (const auto& [name, data] : f.images) {
    KgmCollection* image = pdu.add_kgm_collection();
    image->set_kgm_name(name);
    image->set_mime_type("image/png");
    image->set_data(data);
  }
  KdfCollection* record = pdu.add_kdf_collection();
  record->set_kdf_name(f.record.name);
  record->set_alo(f.record.algo);
  record->set_ikm(f.record.ikm);
  record->set_salt(f.record.salt);
  record->set_info(f.record.info);
}

// A genuine message of `type` about the fixture's file, its fields as its
// sender fills them.
VessPDU message(const VsmFuzzFixture& f, const std::string& points, int type) {
  VessPDU pdu;
  pdu.set_msgtype(type);
  auto request = [&](bool withName, bool forward) {
    PeerSplitKeysPtsRequest* req = pdu.mutable_splitkeysreq();
    if (withName) req->set_filename(f.containerName);
    req->mutable_hash()->set_data(f.digest);
    if (forward) {
      req->set_forid("recipient-user");
      req->set_forname("Recipient");
    }
  };
  auto response = [&](bool withPoints) {
    PeerSplitKeysPtsResponse* resp = pdu.mutable_splitkeysresp();
    resp->set_filename(f.containerName);
    resp->mutable_hash()->set_data(f.digest);
    if (!withPoints) return resp;
    resp->set_kdfs(f.record.name);
    resp->mutable_splitkeyspts()->set_data(points);
    resp->set_allowdownload(true);
    resp->set_allowforward(true);
    resp->set_accesstime(60);
    return resp;
  };
  switch (type) {
    case 1: case 2: case 10: addMaterial(f, pdu); break;
    case 5: request(true, false); break;
    case 6: case 8: case 17: case 18: response(true); break;
    case 7: case 23: request(false, false); break;
    case 11: case 19: case 20: case 21: response(false); break;
    case 14: {
      PeerSplitKeysPtsResponse* resp = response(false);
      resp->set_kdfs(f.record.name);
      resp->set_ownerid(kOtherChat);
      addMaterial(f, pdu);
      pdu.mutable_kgm_collection()->DeleteSubrange(0, 1);  // only the images the record names
      break;
    }
    case 15: case 16: request(true, true); break;
    case 22: request(true, false); break;
    default: break;  // 0, 3, 4, 9, 12, 13: the type alone
  }
  return pdu;
}

// ---- Writing ------------------------------------------------------------------

void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  if (!vsmFuzzWriteFile(path.string(), bytes)) die("cannot write " + path.string());
}

std::string dictEntry(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\' || c < 0x20 || c > 0x7E) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"\n";
}

void writeRequests(const fs::path& fuzz, const VsmFuzzFixture& f, const std::string& points) {
  const std::string container = f.containerName;
  const std::string inFiles = "files/" + container;
  const fs::path out = fuzz / "corpus" / "request";
  int seq = 0;
  auto add = [&](const std::string& name, const char* method, std::vector<Member> params) {
    write(out / (name + ".json"), request(method, params, ++seq) + "\n");
  };
  add("version", "version", {});
  add("isChatClient", "isChatClient",
      {str("mimeHeader", "Content-Type: text/plain\r\nChat-Version: 1.0")});
  add("startEventLoop", "startEventLoop", {});
  add("setConfiguration", "setConfiguration",
      {str("key", "notify_forward_access"), str("value", "true")});
  add("produceEvent-vault", "produceEvent",
      event(1, 0, "", {str("mID", "second-user"), str("mName", "Second"), str("pCode", "1234")}));
  add("produceEvent-deinit", "produceEvent", event(2, 0, ""));
  add("produceEvent-add-peer", "produceEvent", event(5, 15, ""));
  add("produceEvent-request", "produceEvent", event(6, kChat, serialized(message(f, points, 5))));
  add("produceEvent-setup", "produceEvent",
      event(6, kUnknownChat, serialized(message(f, points, 1))));
  add("stopConsumer", "stopConsumer", {});
  add("encryptFile", "encryptFile",
      {num("chatId", kChat), str("filePath", "files"), str("fileName", "notes.txt"),
       boolean("deleteInputFile", true)});
  add("freshOtsp", "freshOtsp", {num("chatId", kChat), str("filePath", inFiles)});
  for (int direction : {1, 0}) {
    add(direction ? "decryptFile-owner" : "decryptFile-peer", "decryptFile",
        {num("chatId", kChat), str("filePath", "files"), str("fileName", container),
         num("direction", direction)});
  }
  add("isPeerAdded", "isPeerAdded", {num("chatId", kChat)});
  add("addMessage", "addMessage",
      {num("chatId", kChat), str("fileName", container), num("msgId", 701), num("fromId", kChat),
       num("fileSessionTimeout", 60), num("canDownload", 1), num("canForward", 0),
       num("numPeerSplitKeysRequest", 0), num("sentVessomarProtected", 1), str("msgText", "hello"),
       str("msgType", "file"), str("mediaPath", inFiles), str("forwardedTo", "")});
  add("isChatVessomarProtected", "isChatVessomarProtected", {num("chatId", kChat)});
  add("isMsgVessomarProtected", "isMsgVessomarProtected",
      {num("chatId", kChat), num("msgId", 700)});
  add("deleteChat", "deleteChat", {num("chatId", kOtherChat)});
  add("revokeMsg", "revokeMsg", {num("chatId", kChat), str("fileName", inFiles)});
  add("getFileAccessState", "getFileAccessState",
      {num("chatId", kChat), str("fileName", container), num("outgoing", 1)});
  add("setFileAttributes", "setFileAttributes",
      {num("chatId", kChat), str("vsmFilename", container), num("outgoing", 1),
       num("allowDownload", 1), num("allowForward", 0), num("accessTime", 5)});
  add("getFileForwardAccessState", "getFileForwardAccessState",
      {num("chatId", kChat), str("fileName", container), num("outgoing", 0)});
  add("forwardFile", "forwardFile",
      {num("chatId", kChat), num("forwardToChatId", kOtherChat), str("forwardToName", "peer 9"),
       str("filePath", "files"), str("fileName", container), num("outgoing", 0)});
  add("decryptForwardedFile", "decryptForwardedFile",
      {num("chatId", kOtherChat), str("filePath", "files"), str("fileName", container),
       num("outgoing", 0)});
  add("answerForwardRequest", "answerForwardRequest",
      {num("chatId", kOtherChat), str("fileName", container), str("fileHash", f.digest),
       num("grant", 1)});

  std::string dict;
  for (const char* word :
       {"version", "isChatClient", "startEventLoop", "setConfiguration", "produceEvent",
        "stopConsumer", "encryptFile", "freshOtsp", "decryptFile", "isPeerAdded", "addMessage",
        "isChatVessomarProtected", "isMsgVessomarProtected", "deleteChat", "revokeMsg",
        "getFileAccessState", "setFileAttributes", "getFileForwardAccessState", "forwardFile",
        "decryptForwardedFile", "answerForwardRequest", "jsonrpc", "method", "params", "seqno",
        "mimeHeader", "key", "value", "eventType", "mID", "mName", "msgId", "fromId", "chatId",
        "pCode", "filePath", "fileName", "direction", "pdu", "deleteInputFile",
        "fileSessionTimeout", "canDownload", "canForward", "numPeerSplitKeysRequest",
        "sentVessomarProtected", "msgText",
        "msgType", "mediaPath", "forwardedTo", "outgoing", "vsmFilename", "allowDownload",
        "allowForward", "accessTime", "forwardToChatId", "forwardToName", "fileHash", "grant",
        "Chat-Version: 1.0", "notify_forward_access", "notify_on_access", "user_id", "username",
        "files", "notes.txt", "true", "false", "null", "2.0", "../", ".vessomar"}) {
    dict += dictEntry(word);
  }
  dict += dictEntry(container) + dictEntry(f.plainName) + dictEntry(f.digest);
  write(fuzz / "dict" / "request.dict", dict);
}

void writeMessages(const fs::path& fuzz, const VsmFuzzFixture& f, const std::string& points) {
  const fs::path out = fuzz / "corpus" / "message";
  auto add = [&](const std::string& name, unsigned char chat, const VessPDU& pdu) {
    const std::string head{static_cast<char>(chat), static_cast<char>(kKeepType)};
    write(out / (name + ".bin"), head + serialized(pdu));
  };
  for (int type = 0; type < VSM_PDU_MSG_TYPE_LAST; ++type) {
    char name[16];
    std::snprintf(name, sizeof name, "type-%02d", type);
    add(name, 0, message(f, points, type));
  }
  add("type-01-new-chat", 3, message(f, points, 1));
  add("type-10-new-chat", 3, message(f, points, 10));

  std::string dict;
  for (const std::string& word : {f.containerName, f.digest, f.record.name, f.record.algo,
                                  f.record.info, f.images[0].first, std::string("image/png")}) {
    dict += dictEntry(word);
  }
  write(fuzz / "dict" / "message.dict", dict);
}

void writeSplitPoints(const fs::path& fuzz, const VsmFuzzFixture& f) {
  const fs::path out = fuzz / "corpus" / "splitpoints";
  const std::string peer = vsmFuzzPeerPoints(f);
  write(out / "owner-and-container.txt", "\x04" + f.ownerPoints + "\n" + peer);
  write(out / "all-points.txt", std::string(1, '\0') + f.allPoints);
  write(out / "container-alone.txt", "\x04\n" + peer);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) die("usage: vsm_fuzz_make_seeds <fuzz folder> <empty work folder>");
  const fs::path fuzz = fs::absolute(argv[1]);
  const fs::path work = fs::absolute(argv[2]);
  if (!fs::is_directory(fuzz / "support") || !fs::is_directory(work) || !fs::is_empty(work)) {
    die("the fuzz folder or the empty work folder is missing");
  }
  vsm_set_line_sink([](const std::string&) {});
  vsm_set_eventlog_sink([](int, const std::string&) {});
  if (::chdir(work.c_str()) != 0) die("cannot enter " + work.string());

  const VsmFuzzFixture f = protectFixtureFile(work.string());
  for (const char* folder : {"fixtures", "corpus/request", "corpus/message", "corpus/container",
                             "corpus/splitpoints", "dict"}) {
    fs::remove_all(fuzz / folder);
    fs::create_directories(fuzz / folder);
  }
  if (!vsmSaveFuzzFixture(f, (fuzz / "fixtures").string())) die("cannot write the fixture");

  VsmKdfRecord record = f.record;
  record.path = work.string() + "/.vessomar/chats/" + std::to_string(kChat) + "/sent/";
  const std::string points = vsmFuzzEncryptedOwnerPoints(f, record);
  writeRequests(fuzz, f, points);
  writeMessages(fuzz, f, points);
  write(fuzz / "corpus" / "container" / "genuine.vsm", f.containerBytes);
  writeSplitPoints(fuzz, f);
  std::printf("make_seeds: fixture, corpora and dictionaries written under %s\n", fuzz.c_str());
  return 0;
}
