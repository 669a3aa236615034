// What protecting and opening must never do to the folders they are given:
// lose, truncate, replace or remove a file that was there, write through a
// link, or leave a partial file under a final name. Every case snapshots
// the folder (and a folder outside it) before and checks afterwards that
// each entry that was there still holds what it held.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "file_size_limit.h"
#include "vsm_crypto.h"
#include "vsm_protect_open_fixture.h"

namespace {

namespace fs = std::filesystem;

// Every entry below root by its path relative to root: "file:" and its
// bytes, "link:" and its target, or "dir".
using Snapshot = std::map<std::string, std::string>;

Snapshot snapshot(const fs::path& root) {
  Snapshot entries;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string key = fs::relative(entry.path(), root).string();
    if (entry.is_symlink()) {
      entries[key] = "link:" + fs::read_symlink(entry.path()).string();
    } else if (entry.is_directory()) {
      entries[key] = "dir";
    } else {
      entries[key] = "file:" + readFile(entry.path());
    }
  }
  return entries;
}

// The entries of `after` that `before` did not have; every entry of
// `before` must be in `after` unchanged.
Snapshot added(const Snapshot& before, const Snapshot& after, const std::string& what) {
  Snapshot extra = after;
  for (const auto& [path, content] : before) {
    const auto found = after.find(path);
    EXPECT_TRUE(found != after.end() && found->second == content) << what << ": " << path;
    extra.erase(path);
  }
  return extra;
}

// A big enough file that a small file-size limit stops its write.
std::string content() {
  std::string bytes(64 * 1024, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 256);
  return bytes;
}

constexpr uint64_t kSmallLimit = 16 * 1024;

using FileFaultsTest = FlowsTest;

TEST_F(FileFaultsTest, OpeningNeverHarmsWhatTheFolderHolds) {
  const std::string plain = content();
  const std::string name = road(plain);
  const std::string stored = withoutVsm(name);                 // <stem>.txt
  const std::string stem = fs::path(stored).stem().string();  // opened copies
  ScratchDir outside(false);
  writeFile(outside.path() / "target.txt", "outside the folder");
  writeFile(outside.path() / "same.txt", plain);

  struct Case {
    const char* what;
    std::function<void(const fs::path&)> prepare;  // puts things in the folder
    std::function<void(Blob&)> edit;               // changes the container
    std::string answer;                            // a name in the folder; "" refused
    bool failingWrite = false;
    bool asOwner = false;  // the peer's points are found by the digest, too
  } cases[] = {
      {"nothing under the stored name", nullptr, nullptr, stored},
      {"the same bytes under the stored name",
       [&](const fs::path& d) { writeFile(d / stored, plain); }, nullptr, stored},
      {"stored name changed to the user's own file",
       [](const fs::path& d) { writeFile(d / "thesis.docx", "my thesis"); },
       [](Blob& b) { b.set_filename("thesis.docx"); }, "thesis (2).docx"},
      {"a link out of the folder under the stored name",
       [&](const fs::path& d) { fs::create_symlink(outside.path() / "target.txt", d / stored); },
       nullptr, stem + " (2).txt"},
      {"a link to the same bytes under the stored name",
       [&](const fs::path& d) { fs::create_symlink(outside.path() / "same.txt", d / stored); },
       nullptr, stem + " (2).txt"},
      {"a folder under the stored name",
       [&](const fs::path& d) { writeFile(d / stored / "inside.txt", "kept"); }, nullptr,
       stem + " (2).txt"},
      {"other files under the stored name and its second name",
       [&](const fs::path& d) {
         writeFile(d / stored, "an earlier, edited copy");
         writeFile(d / (stem + " (2).txt"), "another one");
       },
       nullptr, stem + " (3).txt"},
      {"a digest that does not match, beside an earlier open",
       [&](const fs::path& d) { writeFile(d / stored, "an earlier open"); },
       [](Blob& b) { b.mutable_hash()->set_data(std::string(64, 'f')); }, "", false, true},
      {"a write that fails, beside an earlier open",
       [&](const fs::path& d) { writeFile(d / stored, "an earlier open"); }, nullptr, "", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path folder = peer_.dir() / ("case" + std::to_string(n++));
    Blob blob = readBlob(peer_.files() + "/" + name);
    if (c.edit) c.edit(blob);
    if (blob.filename() != stored) holdPointsAlsoFor(name, blob.filename() + ".vsm");
    writeBlob((folder / name).string(), blob);
    if (c.prepare) c.prepare(folder);
    const Snapshot before = snapshot(folder), outsideBefore = snapshot(outside.path());

    ChatSide& side = c.asOwner ? owner_ : peer_;
    const auto open = [&] {
      return side.si().vsm_decrypt_a_file(c.asOwner ? kOwnerChat : kPeerChat, folder.string(),
                                          name, c.asOwner);
    };
    std::string answer;
    if (c.failingWrite) {
      EXPECT_EQ(runWithFileSizeLimit(kSmallLimit, [&] { return open().empty() ? 0 : 1; }), 0)
          << c.what;
    } else {
      answer = open();
    }

    const Snapshot extra = added(before, snapshot(folder), c.what);
    EXPECT_EQ(snapshot(outside.path()), outsideBefore) << c.what;
    if (c.answer.empty()) {
      EXPECT_EQ(answer, "") << c.what;
      EXPECT_TRUE(extra.empty()) << c.what;
      continue;
    }
    EXPECT_EQ(answer, (folder / c.answer).string()) << c.what;
    EXPECT_EQ(readFile(folder / c.answer), plain) << c.what;
    EXPECT_FALSE(fs::is_symlink(folder / c.answer)) << c.what;
    EXPECT_EQ(extra.size(), before.count(c.answer) ? 0u : 1u) << c.what;
    struct stat st;
    ASSERT_EQ(lstat((folder / c.answer).c_str(), &st), 0);
    if (!before.count(c.answer)) {
      EXPECT_EQ(st.st_mode & 0777, 0600u) << c.what;
    }
    // Opening again finds its own earlier output.
    EXPECT_EQ(open(), answer) << c.what;
  }
}

TEST_F(FileFaultsTest, ProtectingKeepsTheInputUntilItsContainerIsInPlace) {
  const std::string plain = content();
  // Anew under the earlier container's key, or, when that key is unsound,
  // under a fresh one.
  enum Outcome { kRefused, kProtectedAnew, kProtectedAnewFreshKey };
  struct Case {
    const char* what;
    std::string inFile;
    std::function<void(const std::string& earlier)> prepare;  // given an earlier container
    Outcome outcome;
    bool failingWrite = false;
  } cases[] = {
      {"a name that is not UTF-8", "caf\xe9.txt", nullptr, kRefused},
      {"a container write that fails", "big.bin", nullptr, kRefused, true},
      {"a duplicate whose container is gone", "again.bin",
       [](const std::string& earlier) { fs::remove(earlier); }, kProtectedAnew},
      {"a duplicate whose container is cut short", "again.bin",
       [](const std::string& earlier) { fs::resize_file(earlier, fs::file_size(earlier) / 2); },
       kProtectedAnew},
      {"a duplicate whose container holds another file", "again.bin",
       [this](const std::string& earlier) {
         fs::copy_file(protect("other.bin", "other bytes"), earlier,
                       fs::copy_options::overwrite_existing);
       },
       kProtectedAnew},
      {"a duplicate whose container is gone and whose points are damaged", "again.bin",
       [this](const std::string& earlier) {
         fs::remove(earlier);
         owner_.raw().exec("UPDATE SentSplitKeys SET all_share_points = '1,2;';");
       },
       kProtectedAnewFreshKey},
  };
  const std::string digest = [&] {
    writeFile(owner_.dir() / "digest.bin", plain);
    return VsmCrypto().getFileHash((owner_.dir() / "digest.bin").string());
  }();
  const auto rowsOfDigest = [&] {
    return owner_.raw().rows("SELECT vsm_file_path FROM Files WHERE file_hash = '" + digest +
                             "';");
  };
  for (const Case& c : cases) {
    owner_.raw().exec("DELETE FROM Files; DELETE FROM SentSplitKeys;");
    fs::remove_all(owner_.files());
    const std::string keyColumns = "SELECT kdf_name, top_secret, all_share_points, file_name "
                                   "FROM SentSplitKeys";
    std::string earlier;
    VsmRows earlierKey;
    if (c.prepare) {
      earlier = protect("first.bin", plain);
      earlierKey = owner_.raw().rows(keyColumns + ";");
      fs::remove(owner_.files() + "/first.bin");
      c.prepare(earlier);
    }
    writeFile(owner_.files() + "/" + c.inFile, plain);
    const Snapshot before = snapshot(owner_.files());
    const std::string sentRows = owner_.raw().value("SELECT COUNT(*) FROM SentSplitKeys;");
    log_.clear();

    const auto protectIt = [&] {
      return owner_.si().vsm_encrypt_a_file(kOwnerChat, owner_.files(), c.inFile, true);
    };
    std::string answer;
    if (c.failingWrite) {
      EXPECT_EQ(runWithFileSizeLimit(kSmallLimit, [&] { return protectIt().empty() ? 0 : 1; }),
                0)
          << c.what;
    } else {
      answer = protectIt();
    }

    const Snapshot after = snapshot(owner_.files());
    if (c.outcome == kRefused) {
      EXPECT_EQ(answer, "") << c.what;
      EXPECT_EQ(after, before) << c.what;
      EXPECT_EQ(owner_.raw().value("SELECT COUNT(*) FROM SentSplitKeys;"), sentRows) << c.what;
      // (A child's log lines stay in the child.)
      if (!c.failingWrite) {
        EXPECT_TRUE(log_.contains("[1] ")) << c.what;
      }
      continue;
    }
    // The input goes, after a new container that opens to its bytes; the
    // damaged one stays as it was, and the record now names the new one.
    ASSERT_FALSE(answer.empty()) << c.what;
    EXPECT_NE(answer, earlier) << c.what;
    Snapshot kept = before;
    kept.erase(c.inFile);
    const Snapshot extra = added(kept, after, c.what);
    EXPECT_EQ(extra.size(), 1u) << c.what;
    EXPECT_EQ(extra.count(nameOf(answer)), 1u) << c.what;
    EXPECT_FALSE(fs::exists(owner_.files() + "/" + c.inFile)) << c.what;
    EXPECT_EQ(rowsOfDigest(), (VsmRows{{answer}})) << c.what;
    // One row of split keys, naming the new container.
    const VsmRows key = owner_.raw().rows(keyColumns + " WHERE file_hash = '" + digest + "';");
    ASSERT_EQ(key.size(), 1u) << c.what;
    EXPECT_EQ(key[0][3], nameOf(answer)) << c.what;
    ASSERT_EQ(earlierKey.size(), 1u) << c.what;
    const bool sameKey = key[0][0] == earlierKey[0][0] && key[0][1] == earlierKey[0][1] &&
                         key[0][2] == earlierKey[0][2];
    EXPECT_EQ(sameKey, c.outcome == kProtectedAnew) << c.what;
    EXPECT_EQ(owner_.si().vsm_decrypt_a_file(kOwnerChat, owner_.files(), nameOf(answer), true),
              owner_.files() + "/" + withoutVsm(nameOf(answer)))
        << c.what;
    EXPECT_EQ(readFile(owner_.files() + "/" + withoutVsm(nameOf(answer))), plain) << c.what;
    // Protecting it once more answers the new container.
    writeFile(owner_.files() + "/" + c.inFile, plain);
    EXPECT_EQ(protectIt(), answer) << c.what;
  }
}

}  // namespace

// The peer finds its points by the file's digest, whatever container it
// opens; a file protected anew because the owner lost its container must
// open at the peer beside the earlier container, before and after renewals.
TEST_F(FileFaultsTest, AFileProtectedAnewOpensAtThePeerBesideItsEarlierContainer) {
  const std::string plain = "protected twice";
  const std::string earlier = road(plain);
  ASSERT_EQ(openAsPeer(earlier), peer_.files() + "/" + withoutVsm(earlier));
  fs::remove(owner_.files() + "/" + earlier);

  const std::string again = protect("again.txt", plain);
  ASSERT_FALSE(again.empty());
  ASSERT_NE(nameOf(again), earlier);
  const std::string anew = deliver(again, sendFirstPoints(again, 2));
  EXPECT_EQ(openAsPeer(anew), peer_.files() + "/" + withoutVsm(anew));
  EXPECT_EQ(readFile(peer_.files() + "/" + withoutVsm(anew)), plain);

  // One row answers for the file, naming the new container.
  EXPECT_EQ(owner_.raw().rows("SELECT file_name FROM SentSplitKeys;"), (VsmRows{{anew}}));
  fs::remove(peer_.files() + "/" + withoutVsm(earlier));
  EXPECT_EQ(openAsPeer(earlier), peer_.files() + "/" + withoutVsm(earlier));
  EXPECT_EQ(owner_.si().vsm_decrypt_a_file(kOwnerChat, owner_.files(), anew, true),
            owner_.files() + "/" + withoutVsm(anew));
}
