// Wire format of the protocol messages and the container: peers and stored
// containers depend on these exact bytes.
#include <gtest/gtest.h>

#include <string>

#include "Shared.pb.h"
#include "VessomarBlob.pb.h"
#include "VessomarProtocol.pb.h"

namespace {

const std::string kDigest(64, 'a');

TEST(Messages, FixedEncodings) {
  VessPDU complete;
  complete.set_msgtype(3);
  std::string bytes;
  ASSERT_TRUE(complete.SerializeToString(&bytes));
  EXPECT_EQ(bytes, std::string("\x08\x03", 2));

  VessPDU parsed;
  ASSERT_TRUE(parsed.ParseFromString(bytes));
  EXPECT_EQ(parsed.msgtype(), 3);
  EXPECT_FALSE(parsed.has_splitkeysreq());
  EXPECT_FALSE(parsed.has_splitkeysresp());
  EXPECT_EQ(parsed.kgm_collection_size(), 0);
  EXPECT_EQ(parsed.kdf_collection_size(), 0);

  Shared::EncryptedFileHash hash;
  ASSERT_TRUE(hash.SerializeToString(&bytes));
  EXPECT_TRUE(bytes.empty());
  hash.set_data(kDigest);
  ASSERT_TRUE(hash.SerializeToString(&bytes));
  ASSERT_EQ(bytes.size(), 66u);
  EXPECT_EQ(bytes.substr(0, 2), std::string("\x0A\x40", 2));
  EXPECT_EQ(bytes.substr(2), kDigest);

  // A created but empty sub-message is still written.
  PeerSplitKeysPtsRequest request;
  request.mutable_hash();
  ASSERT_TRUE(request.SerializeToString(&bytes));
  EXPECT_EQ(bytes, std::string("\x12\x00", 2));

  // A negative type takes a ten-byte varint and comes back.
  VessPDU negative;
  negative.set_msgtype(-1);
  ASSERT_TRUE(negative.SerializeToString(&bytes));
  EXPECT_EQ(bytes.size(), 11u);
  ASSERT_TRUE(parsed.ParseFromString(bytes));
  EXPECT_EQ(parsed.msgtype(), -1);
}

TEST(Messages, ResponseFieldKeys) {
  VessPDU pdu;
  pdu.set_msgtype(6);
  PeerSplitKeysPtsResponse* resp = pdu.mutable_splitkeysresp();
  resp->set_filename("f");
  resp->mutable_hash()->set_data("h");
  resp->mutable_splitkeyspts()->set_data("p");
  resp->set_kdfs("k");
  resp->set_ownerid(1);
  resp->set_allowdownload(true);
  resp->set_allowforward(true);
  resp->set_accesstime(5);
  resp->set_peermsg(1);
  std::string inner;
  ASSERT_TRUE(resp->SerializeToString(&inner));
  const unsigned char keys[] = {0x0A, 0x12, 0x1A, 0x22, 0x28, 0x30, 0x38, 0x40, 0x48};
  size_t pos = 0;
  for (unsigned char key : keys) {
    pos = inner.find(static_cast<char>(key), pos);
    ASSERT_NE(pos, std::string::npos) << "key " << int(key);
  }
  // A record the type does not use reads as empty.
  VessPDU request;
  request.set_msgtype(5);
  EXPECT_TRUE(request.splitkeysresp().filename().empty());
  EXPECT_EQ(request.splitkeysresp().accesstime(), 0);
  EXPECT_FALSE(request.splitkeysresp().allowdownload());
}

// A revocation names its key record in field 5 of the request record; one
// of an earlier version, without it, reads as naming none.
TEST(Messages, RevocationRecordNameIsAnAddedField) {
  PeerSplitKeysPtsRequest request;
  request.set_kdfs("k");
  std::string bytes;
  ASSERT_TRUE(request.SerializeToString(&bytes));
  EXPECT_EQ(bytes, std::string("\x2A\x01k", 3));

  const std::string earlier = std::string("\x12\x42\x0A\x40", 4) + kDigest;
  PeerSplitKeysPtsRequest parsed;
  ASSERT_TRUE(parsed.ParseFromString(earlier));
  EXPECT_EQ(parsed.hash().data(), kDigest);
  EXPECT_EQ(parsed.kdfs(), "");
}

TEST(Messages, ParseFailures) {
  VessPDU pdu;
  EXPECT_TRUE(pdu.ParseFromString(""));
  EXPECT_EQ(pdu.msgtype(), 0);

  // Ends inside a length-delimited field.
  EXPECT_FALSE(pdu.ParseFromString(std::string("\x12\x05\x0A", 3)));
  // A zero byte where a key belongs.
  EXPECT_FALSE(pdu.ParseFromString(std::string("\x08\x01\x00", 3)));

  // Invalid UTF-8 in a string field fails the whole message; in a bytes
  // field it parses.
  VessPDU bad;
  KgmCollection* kgm = bad.add_kgm_collection();
  kgm->set_kgm_name("\xFF");
  std::string bytes;
  bad.SerializeToString(&bytes);
  EXPECT_FALSE(pdu.ParseFromString(bytes));

  VessPDU good;
  good.add_kgm_collection()->set_data(std::string("\xFF\x00\x01", 3));
  good.SerializeToString(&bytes);
  ASSERT_TRUE(pdu.ParseFromString(bytes));
  EXPECT_EQ(pdu.kgm_collection(0).data(), std::string("\xFF\x00\x01", 3));
}

TEST(Messages, UnknownFieldsSurviveARoundTrip) {
  // Field 15, varint 7: undeclared in every message.
  const std::string extra("\x78\x07", 2);
  VessPDU pdu;
  pdu.set_msgtype(2);
  std::string bytes;
  pdu.SerializeToString(&bytes);
  VessPDU parsed;
  ASSERT_TRUE(parsed.ParseFromString(extra + bytes));
  std::string again;
  parsed.SerializeToString(&again);
  EXPECT_EQ(again, bytes + extra);

  Blob blob;
  ASSERT_TRUE(blob.ParseFromString(std::string("\x32\x01x", 3) + extra));
  blob.SerializeToString(&again);
  EXPECT_EQ(again, std::string("\x32\x01x", 3) + extra);
}

TEST(Messages, ContainerLayout) {
  Blob blob;
  blob.mutable_payload()->set_data(std::string(32, '\0'));
  blob.mutable_hash()->set_data(kDigest);
  blob.add_kgms("img_1.png");
  blob.add_kdfs("kdf1");
  blob.mutable_splitkeyspts()->set_data("pts");
  blob.set_filename("notes_c12AbCdE.txt");
  std::string bytes;
  ASSERT_TRUE(blob.SerializeToString(&bytes));
  EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0x0A);

  Blob parsed;
  ASSERT_TRUE(parsed.ParseFromString(bytes));
  std::string again;
  parsed.SerializeToString(&again);
  EXPECT_EQ(again, bytes);

  // An empty payload is still written first.
  Blob empty;
  empty.mutable_payload();
  empty.SerializeToString(&bytes);
  EXPECT_EQ(bytes, std::string("\x0A\x00", 2));

  // An empty file is an empty container; a bad name makes it unreadable.
  ASSERT_TRUE(parsed.ParseFromString(""));
  EXPECT_FALSE(parsed.has_payload());
  EXPECT_TRUE(parsed.hash().data().empty());
  EXPECT_EQ(parsed.kdfs_size(), 0);
  Blob badName;
  badName.set_filename("\xC3");
  badName.SerializeToString(&bytes);
  EXPECT_FALSE(parsed.ParseFromString(bytes));
}

TEST(Messages, RepeatedEntriesKeepTheirOrder) {
  VessPDU pdu;
  pdu.set_msgtype(1);
  for (const char* name : {"b_1.png", "a_2.png"}) {
    KgmCollection* kgm = pdu.add_kgm_collection();
    kgm->set_kgm_name(name);
    kgm->set_mime_type("image/png");
  }
  for (const char* name : {"kdf2", "kdf1"}) pdu.add_kdf_collection()->set_kdf_name(name);
  std::string bytes;
  pdu.SerializeToString(&bytes);
  VessPDU parsed;
  ASSERT_TRUE(parsed.ParseFromString(bytes));
  std::vector<std::string> names;
  for (const KgmCollection& kgm : parsed.kgm_collection()) names.push_back(kgm.kgm_name());
  for (const KdfCollection& kdf : parsed.kdf_collection()) names.push_back(kdf.kdf_name());
  EXPECT_EQ(names, (std::vector<std::string>{"b_1.png", "a_2.png", "kdf2", "kdf1"}));
}

}  // namespace
