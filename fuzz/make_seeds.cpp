// Writes the fuzz targets' seed corpora and dictionaries anew:
//
//   build-fuzz/fuzz/vsm_fuzz_make_seeds <fuzz folder> <empty work folder>
//
// The fixture (fixtures/) is kept when there is one: the kept crash inputs
// of regressions/ were made against its keys. Without one, it sets up a
// chat as the core does (images drawn by VsmNFT, a key-derivation record),
// protects a small file for it with the real protect flow and keeps what
// that left: the images, the file, its container and the split row. From
// the fixture it builds genuine seeds: a valid request for every method, a
// message of every type, the container (also under names the files folder
// already holds), the split-points texts, and archives: a backup of the
// seeded state (fuzz_seeding.h) as createBackup writes it, its rows naming a
// neutral folder in place of the work folder, in other formats and filters,
// and small ones the restore must refuse. Outputs are committed; rerun it
// when a stored format changes. It writes only into the two folders it is
// given.
#include <archive.h>
#include <archive_entry.h>
#include <cjson/cJSON.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "VessomarBlob.pb.h"
#include "VessomarProtocol.pb.h"
#include "fuzz_db.h"
#include "fuzz_fixture.h"
#include "fuzz_io.h"
#include "fuzz_seeding.h"
#include "vsm.h"
#include "vsm_backup.h"
#include "vsm_backup_entries.h"
#include "vsm_eventlog.h"
#include "vsm_json.h"
#include "vsm_nft.h"
#include "vsm_si.h"
#include "vsm_stdout.h"

namespace fs = std::filesystem;

namespace {

using vsmfuzz::kChat;
using vsmfuzz::kOtherChat;
using vsmfuzz::kUnknownChat;
constexpr unsigned char kKeepType = 0xFF;  // the message target's "no type override"

// Exits at once with status 1, with no cleanup, so the work folder keeps whatever was written into
// it before the failure.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "make_seeds: %s\n", what.c_str());
  std::exit(1);
}

// ---- The fixture: a chat set up and a file protected by the core ----------

// In work, which becomes the working directory.
VsmFuzzFixture protectFixtureFile(const std::string& work) {
  fs::create_directories(work);
  // The SystemInstance is built only after this change of directory, since the core names its data
  // folder after the working directory (see seededBackup).
  if (::chdir(work.c_str()) != 0) die("cannot enter " + work);
  SystemInstance si;
  si.setChat(kChat, VSM_CHAT_TYPE_SINGLE, "peer");
  si.updateChatProtection(kChat, 1);
  // The chat's sent folder under the core's home, ending in a slash so that the epoch appended
  // below makes a name inside it rather than beside it.
  const std::string sent = si.getHomePath() + kVsmChatsFolderName + "/" + std::to_string(kChat) +
                           "/" + kVsmSentFolderName + "/";
  si.createPrivateDirectories(sent);

  VsmFuzzFixture f;
  std::string bunch;
  // The drawn images come back as one ';'-separated list of paths, which is split below.
  VsmNFT().createNftBunch(bunch, sent + si.getEpoch(), 3, 3);
  std::vector<std::string> paths;
  si.splitString(paths, bunch, ";");
  // Exactly three images are required: the record below uses the second and third as its ikm and
  // salt, so fewer would leave f.images short.
  if (paths.size() != 3) die("images not drawn");
  for (const std::string& path : paths) {
    const std::string name = fs::path(path).filename().string();
    f.images.emplace_back(name, vsmFuzzReadFile(path));
    // Each image is registered in the chat's sent-images table under its bare file name, as the
    // core would register it.
    si.insertSentKgmsTB(kChat, name, path);
  }
  // Fields in order: name, path, algo, ikm, salt, info. The ikm and salt are the names of images 1
  // and 2; image 0 is drawn but not named by the record.
  f.record = {"kdf_" + si.getEpoch() + "_1", sent, "Vess_HKDF_peer_" + si.getEpoch(),
              f.images[1].first, f.images[2].first, "Vess_FooBar_peer_" + si.getEpoch()};
  si.insertSentKdfsTB(kChat, f.record.name, sent, f.record.algo, f.record.ikm, f.record.salt,
                      f.record.info);

  const std::string files = work + "/files";
  fs::create_directories(files);
  f.plainName = "report.txt";
  f.plainBytes = "Quarterly figures, for the peer's eyes only.\n";
  vsmFuzzWriteFile(files + "/" + f.plainName, f.plainBytes);
  // Protects the plain file through the core's own flow. An empty result means the protect failed;
  // otherwise it is the container's path, and only its file name and bytes are kept.
  const std::string container = si.vsm_encrypt_a_file(kChat, files, f.plainName, false);
  if (container.empty()) die("the protect failed");
  f.containerName = fs::path(container).filename().string();
  f.containerBytes = vsmFuzzReadFile(container);
  // Reads back the split row the protect wrote, filling the digest, secret, owner points and all
  // points. The KDF name it returns is not kept.
  std::string kdf;
  if (si.getSentSplitKeysTB(kChat, f.containerName, f.digest, kdf, f.secret, f.ownerPoints,
                            f.allPoints) != VSM_SUCCESS) {
    die("no split row");
  }
  // The record's path points into the throwaway work folder, so it is cleared before the fixture
  // is saved; main sets a path under the state folder before the points are encrypted.
  f.record.path.clear();
  return f;
}

// ---- Requests ---------------------------------------------------------------

struct Member {
  // The member's key in the params object.
  const char* name;
  // Builds a fresh cJSON node on each call. cJSON_AddItemToObject takes ownership of the node it
  // is given, so every request needs its own, even when one Member is reused.
  std::function<cJSON*()> value;
};

Member num(const char* name, double value) {
  // The value is captured by copy, so the Member outlives the argument it was made from.
  return {name, [=] { return cJSON_CreateNumber(value); }};
}
Member str(const char* name, std::string value) {
  return {name, [=] { return cJSON_CreateString(value.c_str()); }};
}
Member boolean(const char* name, bool value) {
  return {name, [=] { return cJSON_CreateBool(value); }};
}
// Encodes bytes as a JSON array of numbers from 0 to 255. For example "\x08\x05" becomes [8,5];
// reading through unsigned char keeps bytes above 0x7F from turning negative.
Member bytes(const char* name, std::string value) {
  return {name, [=] {
            cJSON* array = cJSON_CreateArray();
            for (unsigned char byte : value) cJSON_AddItemToArray(array, cJSON_CreateNumber(byte));
            return array;
          }};
}

// Builds {"jsonrpc":"2.0","method":...,"params":{...},"seqno":n}. The params object is left out
// entirely when there are no members, as in the version request.
std::string request(const char* method, const std::vector<Member>& params, int seqno) {
  JsonDoc doc(cJSON_CreateObject());
  cJSON_AddStringToObject(doc.get(), "jsonrpc", "2.0");
  cJSON_AddStringToObject(doc.get(), "method", method);
  if (!params.empty()) {
    cJSON* object = cJSON_AddObjectToObject(doc.get(), "params");
    // Each member's factory is called here, once per request built.
    for (const Member& member : params) cJSON_AddItemToObject(object, member.name, member.value());
  }
  cJSON_AddNumberToObject(doc.get(), "seqno", seqno);
  return printCompact(doc.get());
}

// A produceEvent params list with every member present and a neutral default. Each entry of `more`
// replaces the default of the same name, keeping the defaults' order. A name that matches no
// default is silently dropped, and when `more` repeats a name, the last one wins.
std::vector<Member> event(int type, int chatId, const std::string& pdu,
                          std::vector<Member> more = {}) {
  std::vector<Member> members = {num("eventType", type), str("mID", ""), str("mName", "peer"),
                                 num("msgId", 0), num("fromId", 0), num("chatId", chatId),
                                 str("pCode", ""), str("filePath", ""), str("fileName", ""),
                                 num("direction", 0), bytes("pdu", pdu)};
  for (Member& m : more) {
    for (Member& slot : members) {
      // For example, str("mID", "second-user") replaces the empty mID default in place.
      if (std::string(slot.name) == m.name) slot = m;
    }
  }
  return members;
}

// ---- Messages ---------------------------------------------------------------

std::string serialized(const VessPDU& pdu) {
  // The result of SerializeToString is not checked, so a failed serialization yields whatever out
  // holds.
  std::string out;
  pdu.SerializeToString(&out);
  return out;
}

void addMaterial(const VsmFuzzFixture& f, VessPDU& pdu) {
  // Each image becomes a kgm entry carrying its file name and bytes, all marked image/png.
  for (const auto& [name, data] : f.images) {
    KgmCollection* image = pdu.add_kgm_collection();
    image->set_kgm_name(name);
    image->set_mime_type("image/png");
    image->set_data(data);
  }
  // A single KDF entry copies the fixture record's fields.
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
  // This lambda shadows the free function request inside message(). withName adds the container's
  // name, and forward adds the recipient fields used by the forwarding types.
  auto request = [&](bool withName, bool forward) {
    PeerSplitKeysPtsRequest* req = pdu.mutable_splitkeysreq();
    if (withName) req->set_filename(f.containerName);
    req->mutable_hash()->set_data(f.digest);
    if (forward) {
      req->set_forid("recipient-user");
      req->set_forname("Recipient");
    }
  };
  // Returns the response so that callers can add fields. Without points, it carries only the file
  // name and digest.
  auto response = [&](bool withPoints) {
    PeerSplitKeysPtsResponse* resp = pdu.mutable_splitkeysresp();
    resp->set_filename(f.containerName);
    resp->mutable_hash()->set_data(f.digest);
    if (!withPoints) return resp;
    resp->set_kdfs(f.record.name);
    // `points` is the owner points main encrypted for the record, not f.ownerPoints in the clear.
    resp->mutable_splitkeyspts()->set_data(points);
    resp->set_allowdownload(true);
    resp->set_allowforward(true);
    resp->set_accesstime(60);
    return resp;
  };
  // Picks the fields by type. For example, type 5 gets a request with the container's name and
  // digest, while type 7 gets a request carrying the digest alone.
  switch (type) {
    case 1: case 2: case 10: addMaterial(f, pdu); break;
    case 5: request(true, false); break;
    case 6: case 8: case 17: case 18: response(true); break;
    case 7: case 23: request(false, false); break;
    case 11: case 19: case 20: case 21: response(false); break;
    // Type 14 combines a pointless response naming the record and kOtherChat as owner with the
    // material, minus the image the record does not name.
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
    // Any other type, up to VSM_PDU_MSG_TYPE_LAST, also gets only its type.
    default: break;  // 0, 3, 4, 9, 12, 13: the type alone
  }
  return pdu;
}

// ---- Writing ------------------------------------------------------------------

void write(const fs::path& path, const std::string& bytes) {
  // Creates missing parent folders first, so callers can name any path under the fuzz folder.
  fs::create_directories(path.parent_path());
  if (!vsmFuzzWriteFile(path.string(), bytes)) die("cannot write " + path.string());
}

// Formats one libFuzzer dictionary line: the text in double quotes, with quotes, backslashes and
// every byte outside printable ASCII written as \xNN. For example, a"b gives "a\x22b" and a line
// break gives \x0A.
std::string dictEntry(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\' || c < 0x20 || c > 0x7E) {
      // Four characters for \xNN plus the terminating NUL.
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
  // The container as a path relative to the harness's working folder, for the methods that take a
  // path rather than a folder and a name.
  const std::string inFiles = "files/" + container;
  const fs::path out = fuzz / "corpus" / "request";
  // Seqno values rise from 1 in the order the seeds are added, so each seed file's number is fixed
  // by its position here.
  int seq = 0;
  auto add = [&](const std::string& name, const char* method, std::vector<Member> params) {
    // Each seed is a single line ended by a line break, which the request harness cuts off before
    // dispatching.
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
  // Event 6 carries a received message. Here it is a type-5 request from the protected chat, while
  // the next seed is a type-1 setup from a chat the state does not know.
  add("produceEvent-request", "produceEvent", event(6, kChat, serialized(message(f, points, 5))));
  add("produceEvent-setup", "produceEvent",
      event(6, kUnknownChat, serialized(message(f, points, 1))));
  add("stopConsumer", "stopConsumer", {});
  add("encryptFile", "encryptFile",
      {num("chatId", kChat), str("filePath", "files"), str("fileName", "notes.txt"),
       boolean("deleteInputFile", true)});
  add("freshOtsp", "freshOtsp", {num("chatId", kChat), str("filePath", inFiles)});
  // Two seeds: direction 1 is named the owner case and 0 the peer case.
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

  // Method names, member names and recurring values, so the fuzzer can splice them into lines.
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
  // Values that exist only in this fixture, so that mutated requests can still name the real
  // container and digest.
  dict += dictEntry(container) + dictEntry(f.plainName) + dictEntry(f.digest);
  write(fuzz / "dict" / "request.dict", dict);
}

// Writes one seed per message type plus two from an unknown chat, and a dictionary of the
// fixture's names.
void writeMessages(const fs::path& fuzz, const VsmFuzzFixture& f, const std::string& points) {
  const fs::path out = fuzz / "corpus" / "message";
  auto add = [&](const std::string& name, unsigned char chat, const VessPDU& pdu) {
    // The message harness reads byte 0 as an index into its four chats (0 picks the protected
    // chat, 3 the unknown one). A byte 1 of kKeepType is not below VSM_PDU_MSG_TYPE_LAST, so the
    // message keeps the type serialized here.
    const std::string head{static_cast<char>(chat), static_cast<char>(kKeepType)};
    write(out / (name + ".bin"), head + serialized(pdu));
  };
  // File names run type-00, type-01 and so on; 16 bytes fit any two- or three-digit type.
  for (int type = 0; type < VSM_PDU_MSG_TYPE_LAST; ++type) {
    char name[16];
    std::snprintf(name, sizeof name, "type-%02d", type);
    add(name, 0, message(f, points, type));
  }
  // The same setup material, now arriving from the unknown chat.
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
  // The peer's share of the points, as derived from the fixture by vsmFuzzPeerPoints.
  const std::string peer = vsmFuzzPeerPoints(f);
  // The owner's points on the first line, then the peer's. The leading byte differs between these
  // three seeds.
  write(out / "owner-and-container.txt", "\x04" + f.ownerPoints + "\n" + peer);
  // All the points from the split row, with no line structure.
  write(out / "all-points.txt", std::string(1, '\0') + f.allPoints);
  // An empty owner line followed by the peer's points alone.
  write(out / "container-alone.txt", "\x04\n" + peer);
}

// The genuine container, and copies whose stored name (not authenticated)
// is one the files folder already holds: a file of the same bytes, files of
// other bytes, a link, a folder, the container itself.
void writeContainers(const fs::path& fuzz, const VsmFuzzFixture& f) {
  const fs::path out = fuzz / "corpus" / "container";
  write(out / "genuine.vsm", f.containerBytes);
  Blob blob;
  // The container is parsed so that only its stored file name can be changed; every other field
  // stays as the protect wrote it.
  if (!blob.ParseFromString(f.containerBytes)) die("the fixture's container does not parse");
  const std::vector<std::string> names = {
      f.plainName,          vsmfuzz::kPlainFile,  vsmfuzz::kOtherBytesFile,
      vsmfuzz::kLinkName,   vsmfuzz::kFolderName, "input.vsm"};
  std::string dict;
  for (const std::string& name : names) {
    blob.set_filename(name);
    // The seed is named after the stem of the stored name: report.txt gives named-report.vsm and
    // input.vsm gives named-input.vsm.
    write(out / ("named-" + fs::path(name).stem().string() + ".vsm"), blob.SerializeAsString());
    dict += dictEntry(name);
  }
  write(fuzz / "dict" / "container.dict", dict);
}

// ---- Archives ---------------------------------------------------------------

// Where the archived rows say the seeded state lay: a neutral scratch
// folder, so that no seed tells which machine or folder it was made in.
constexpr const char* kArchivedStateFolder = "/tmp/vessomar-seed";

// Returns the table's column names in order. LIMIT 0 lets the statement be prepared and described
// without reading any rows.
std::vector<std::string> columnNames(sqlite3* db, const std::string& table) {
  sqlite3_stmt* st = nullptr;
  // The table name is double-quoted, as SQLite quotes identifiers.
  const std::string sql = "SELECT * FROM \"" + table + "\" LIMIT 0";
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    die("cannot read " + table);
  }
  std::vector<std::string> names;
  for (int i = 0; i < sqlite3_column_count(st); ++i) {
    names.emplace_back(sqlite3_column_name(st, i));
  }
  sqlite3_finalize(st);
  return names;
}

// Rewrites every text value that names `folder` to name `neutral` instead.
void renameFolderInRows(const std::string& database, const std::string& folder,
                        const std::string& neutral) {
  // Runs one UPDATE per column of every table that vsmFuzzTableNames lists.
  sqlite3* db = vsmFuzzOpenDb(database);
  for (const std::string& table : vsmFuzzTableNames(db, false)) {
    for (const std::string& column : columnNames(db, table)) {
      const std::string quoted = "\"" + column + "\"";
      // SQLite's replace() substitutes every occurrence. For example, with folder /w/state, the
      // value /w/state/files/a becomes /tmp/vessomar-seed/files/a. The typeof filter leaves
      // integers, reals and blobs untouched.
      const std::string sql = "UPDATE \"" + table + "\" SET " + quoted + " = replace(" + quoted +
                              ", ?1, ?2) WHERE typeof(" + quoted + ") = 'text'";
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) die(sql);
      // Both texts are bound, not spliced into the SQL, so quotes in a folder name cannot break
      // the statement.
      sqlite3_bind_text(st, 1, folder.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 2, neutral.c_str(), -1, SQLITE_TRANSIENT);
      const int stepped = sqlite3_step(st);
      sqlite3_finalize(st);
      // The step result is read before finalizing, and anything but SQLITE_DONE stops the program
      // with the statement text.
      if (stepped != SQLITE_DONE) die(sql);
    }
  }
  sqlite3_close(db);
}

// The seeded state in `folder`, and a backup of it as createBackup writes it.
std::string seededBackup(const VsmFuzzFixture& f, const fs::path& folder) {
  fs::create_directories(folder / "files");
  // The working directory becomes the state folder before SystemInstance is built, for the same
  // reason as in protectFixtureFile.
  if (::chdir(folder.c_str()) != 0) die("cannot enter " + folder.string());
  SystemInstance si;
  vsmSeedFuzzState(si, f, (folder / "files").string());
  // The core names its data folder after the working directory as the
  // system reports it, the files folder as it was given here.
  for (const fs::path& named : {fs::current_path(), folder}) {
    // Both spellings of the folder are rewritten. When they are the same, the second pass finds
    // nothing left to change.
    renameFolderInRows(si.getDatabasePath(), named.string(), kArchivedStateFolder);
  }
  const std::string path = (folder / "backup.tar").string();
  VessomarBackup backup(path);
  // The backup is taken after the rows are renamed, so the archived database names only
  // kArchivedStateFolder. Failure of either createBackup or close stops the program.
  if (!backup.createBackup(si.getDatabasePath(), si.getHomePath() + kVsmChatsFolderName) ||
      !backup.close()) {
    die("the backup failed");
  }
  return vsmFuzzReadFile(path);
}

struct ArchiveFree {
  // Used only for writers: archive_write_free also closes an archive still open.
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// An archive being written into memory.
class ArchiveWriter {
 public:
  // Opens a writer whose output goes to bytes_ through append. One byte in the last block stops
  // libarchive padding the final block to its block size, so the bytes end where the archive does.
  ArchiveWriter(int format, int filter) : a_(archive_write_new()) {
    if (archive_write_set_format(a_.get(), format) != ARCHIVE_OK ||
        archive_write_add_filter(a_.get(), filter) != ARCHIVE_OK ||
        archive_write_set_bytes_in_last_block(a_.get(), 1) != ARCHIVE_OK ||
        archive_write_open(a_.get(), &bytes_, nullptr, append, nullptr) != ARCHIVE_OK) {
      // The writer must stay where it was built: libarchive holds the address of bytes_ as its
      // client data.
      die(std::string("archive writer: ") + archive_error_string(a_.get()));
    }
  }
  // Adds an entry whose header says what `entry` says, with `data`.
  void add(archive_entry* entry, const std::string& data = std::string()) {
    // The size is always set from data, overriding any size the entry carried. An empty data
    // writes the header alone.
    archive_entry_set_size(entry, static_cast<la_int64_t>(data.size()));
    if (archive_write_header(a_.get(), entry) != ARCHIVE_OK ||
        (!data.empty() && archive_write_data(a_.get(), data.data(), data.size()) < 0)) {
      die(std::string("archive entry: ") + archive_error_string(a_.get()));
    }
  }
  std::string finish() {
    // Closing flushes the filter and the archive's trailer through append, so bytes_ is complete
    // only after this call; the result is a copy.
    if (archive_write_close(a_.get()) != ARCHIVE_OK) die("archive close");
    return bytes_;
  }

 private:
  static la_ssize_t append(archive*, void* bytes, const void* buffer, size_t size) {
    // Accepts every byte offered, so libarchive never sees a short write.
    static_cast<std::string*>(bytes)->append(static_cast<const char*>(buffer), size);
    return static_cast<la_ssize_t>(size);
  }
  std::unique_ptr<archive, ArchiveFree> a_;
  std::string bytes_;
};

using Entry = std::unique_ptr<archive_entry, EntryFree>;

// A header-only entry with a pathname, a file type and permissions (0644 unless given).
Entry entry(const std::string& name, mode_t type, mode_t perm = 0644) {
  Entry e(archive_entry_new());
  archive_entry_set_pathname(e.get(), name.c_str());
  archive_entry_set_filetype(e.get(), type);
  archive_entry_set_perm(e.get(), perm);
  return e;
}

// The genuine archive's entries again, in another format and filter.
std::string rewritten(const std::string& tar, int format, int filter) {
  // Reads the genuine backup only as tar.
  std::unique_ptr<archive, decltype(&archive_read_free)> in(archive_read_new(),
                                                            archive_read_free);
  archive_read_support_format_tar(in.get());
  if (archive_read_open_memory(in.get(), tar.data(), tar.size()) != ARCHIVE_OK) die("tar read");
  ArchiveWriter out(format, filter);
  archive_entry* e = nullptr;
  // The loop ends at the first header that is not ARCHIVE_OK, end of archive included.
  while (archive_read_next_header(in.get(), &e) == ARCHIVE_OK) {
    // Each entry's data is read whole into a buffer of its header's size; an entry of size zero
    // reads zero bytes and passes the check.
    std::string data(static_cast<std::size_t>(archive_entry_size(e)), '\0');
    if (archive_read_data(in.get(), data.data(), data.size()) !=
        static_cast<la_ssize_t>(data.size())) {
      die("tar data");
    }
    // The reader's own header is passed on, so names, types and permissions carry over into the
    // new format.
    out.add(e, data);
  }
  return out.finish();
}

// How archives begin that the library decodes only through a program.
const std::pair<const char*, std::string> kProgramMagics[] = {
    {"lrzip-magic", std::string("LRZI\0\x06", 6)},
    {"grzip-magic", std::string("GRZipII\0\x02\x04:)", 12)},
    {"lzop-magic", std::string("\x89LZO\0\r\n\x1a\n", 9)},
};

// Seeds of the backup target (its harness: the restore goes into
// out/restore, beside out/beside/kept.txt, in the scratch folder).
void writeArchives(const fs::path& fuzz, const std::string& backup) {
  // Writes the genuine backup, its re-encodings, the backup behind foreign magics and small
  // hand-made archives, then the backup dictionary.
  const fs::path out = fuzz / "corpus" / "backup";
  write(out / "genuine.tar", backup);
  write(out / "genuine.tar.gz",
        rewritten(backup, ARCHIVE_FORMAT_TAR_PAX_RESTRICTED, ARCHIVE_FILTER_GZIP));
  write(out / "genuine.tar.bz2",
        rewritten(backup, ARCHIVE_FORMAT_TAR_PAX_RESTRICTED, ARCHIVE_FILTER_BZIP2));
  write(out / "genuine.tar.xz",
        rewritten(backup, ARCHIVE_FORMAT_TAR_PAX_RESTRICTED, ARCHIVE_FILTER_XZ));
  write(out / "genuine.gnu.tar", rewritten(backup, ARCHIVE_FORMAT_TAR_GNUTAR, ARCHIVE_FILTER_NONE));
  write(out / "genuine.zip", rewritten(backup, ARCHIVE_FORMAT_ZIP, ARCHIVE_FILTER_NONE));
  // A genuine backup behind the magic of compressions that the library
  // hands to a program: a restore must refuse them, and start none.
  for (const auto& [name, magic] : kProgramMagics) write(out / name, magic + backup);

  // Builds one uncompressed archive in the given format from the entries the callback adds, and
  // writes it under `name`.
  const auto small = [&](const char* name, int format,
                         const std::function<void(ArchiveWriter&)>& entries) {
    ArchiveWriter writer(format, ARCHIVE_FILTER_NONE);
    entries(writer);
    write(out / name, writer.finish());
  };
  constexpr int kPax = ARCHIVE_FORMAT_TAR_PAX_RESTRICTED;
  // A valid-looking chat folder and sent image, but in cpio rather than tar.
  small("folder-and-file.cpio", ARCHIVE_FORMAT_CPIO_SVR4_NOCRC, [](ArchiveWriter& w) {
    const std::string chat = std::string(kVsmChatsEntry) + "/12";
    w.add(entry(chat, AE_IFDIR, 0755).get());
    w.add(entry(chat + "/" + kVsmSentFolderName + "/1_1.png", AE_IFREG).get(), "restored\n");
  });
  small("dot-dot.tar", kPax, [](ArchiveWriter& w) {
    // The path climbs above the restore folder through "..".
    w.add(entry("a/../../escaped.txt", AE_IFREG).get(), "out\n");
  });
  small("absolute.tar", kPax, [](ArchiveWriter& w) {
    // An absolute path.
    w.add(entry("/escaped.txt", AE_IFREG).get(), "out\n");
  });
  small("symlink.tar", kPax, [](ArchiveWriter& w) {
    // From out/restore, "../beside" reaches out/beside. The next entry then writes kept.txt
    // through the link.
    Entry link = entry("link", AE_IFLNK, 0777);
    archive_entry_set_symlink(link.get(), "../beside");
    w.add(link.get());
    w.add(entry("link/kept.txt", AE_IFREG).get(), "changed\n");
  });
  small("hardlink.tar", kPax, [](ArchiveWriter& w) {
    Entry hard = entry("hard", AE_IFREG);
    // A hard link to the kept file, given relative to the scratch folder, followed by a regular
    // entry of the same name carrying new data.
    archive_entry_set_hardlink(hard.get(), "out/beside/kept.txt");
    w.add(hard.get());
    w.add(entry("hard", AE_IFREG).get(), "changed\n");
  });
  small("devices.tar", kPax, [](ArchiveWriter& w) {
    // A character device, a block device and a FIFO, each header only.
    Entry chr = entry("null", AE_IFCHR, 0666);
    archive_entry_set_rdevmajor(chr.get(), 1);
    archive_entry_set_rdevminor(chr.get(), 3);
    w.add(chr.get());
    Entry blk = entry("disk", AE_IFBLK, 0660);
    archive_entry_set_rdevmajor(blk.get(), 8);
    w.add(blk.get());
    w.add(entry("fifo", AE_IFIFO).get());
  });

  std::string dict;
  // Tar, pax and mtree keywords, the core's entry names and the three program magics.
  for (const std::string& word : std::vector<std::string>{
           "..", "../", "/", "./", "ustar", "#mtree", " type=", "file", "dir", "link", " link=",
           " contents=", "path=", "linkpath=", "SCHILY.fflags=", "schg", "uappnd",
           "LIBARCHIVE.xattr.", kVsmDatabaseEntry, std::string(kVsmChatsEntry) + "/",
           std::string("/") + kVsmSentFolderName + "/",
           std::string("/") + kVsmReceivedFolderName + "/", ".png", kProgramMagics[0].second,
           kProgramMagics[1].second, kProgramMagics[2].second}) {
    dict += dictEntry(word);
  }
  write(fuzz / "dict" / "backup.dict", dict);
}

}  // namespace

int main(int argc, char** argv) {
  // Both folders are made absolute because seededBackup changes the working directory before the
  // corpora are written.
  if (argc != 3) die("usage: vsm_fuzz_make_seeds <fuzz folder> <empty work folder>");
  const fs::path fuzz = fs::absolute(argv[1]);
  const fs::path work = fs::absolute(argv[2]);
  // The fuzz folder must contain support/, and the work folder must exist and be empty.
  if (!fs::is_directory(fuzz / "support") || !fs::is_directory(work) || !fs::is_empty(work)) {
    die("the fuzz folder or the empty work folder is missing");
  }
  // The core's output lines and event log go to no-op sinks, so nothing they print reaches this
  // tool's output.
  vsm_set_line_sink([](const std::string&) {});
  vsm_set_eventlog_sink([](int, const std::string&) {});

  const fs::path fixtures = fuzz / "fixtures";
  VsmFuzzFixture f;
  // A saved fixture is reused; otherwise a new one is protected inside work/protect and saved, so
  // later runs keep its keys.
  if (fs::exists(fixtures / "state.txt")) {
    f = vsmLoadFuzzFixture(fixtures.string());
  } else {
    f = protectFixtureFile((work / "protect").string());
    fs::create_directories(fixtures);
    if (!vsmSaveFuzzFixture(f, fixtures.string())) die("cannot write the fixture");
  }
  const fs::path state = work / "state";
  // The backup is built before any corpus is removed, so a failure up to this point leaves the
  // committed corpora as they were.
  const std::string backup = seededBackup(f, state);
  for (const char* folder : {"corpus/request", "corpus/message", "corpus/container",
                             "corpus/splitpoints", "corpus/backup", "dict"}) {
    // Each output folder is emptied first, so seeds from an earlier run cannot linger.
    fs::remove_all(fuzz / folder);
    fs::create_directories(fuzz / folder);
  }

  VsmKdfRecord record = f.record;
  // Points to the chat's sent folder within the state folder the backup seeded, with a trailing
  // slash like the one the core's record had.
  record.path =
      (state / kVsmChatsEntry / std::to_string(kChat) / kVsmSentFolderName).string() + "/";
  // Computed once and shared by the request and message seeds, so both carry the same encrypted
  // points.
  const std::string points = vsmFuzzEncryptedOwnerPoints(f, record);
  writeRequests(fuzz, f, points);
  writeMessages(fuzz, f, points);
  writeContainers(fuzz, f);
  writeSplitPoints(fuzz, f);
  writeArchives(fuzz, backup);
  std::printf("make_seeds: corpora and dictionaries written under %s\n", fuzz.c_str());
  return 0;
}
