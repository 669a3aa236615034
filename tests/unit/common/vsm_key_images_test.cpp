// Key images named by rows: read at their place in today's data folder
// wherever the rows were written, and only from a chat's folder there.
#include "vsm_key_images.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "VessomarProtocol.pb.h"
#include "log_capture.h"
#include "scratch_dir.h"
#include "vsm_backup.h"
#include "vsm_key_material.h"
#include "vsm_si.h"

namespace fs = std::filesystem;

namespace {

constexpr int kChat = 7;

class KeyImages : public ::testing::Test {
 protected:
  KeyImages() {
    writeFile(chat_ + "sent/a.png", "image a");
    writeFile(chat_ + "sent/b.png", "image b");
  }

  ScratchDir dir_;
  SystemInstance si_;
  LogCapture log_;
  const std::string home_ = si_.getHomePath();
  const std::string chat_ = home_ + "chats/7/";
};

TEST(KeyImagePaths, AreRebasedOnTodaysDataFolder) {
  const std::string home = "/new/place/.vessomar/";
  const struct {
    const char* stored;
    const char* rebased;
  } cases[] = {
      {"/old/place/.vessomar/chats/5/sent/", "/new/place/.vessomar/chats/5/sent/"},
      {"/old/.vessomar/chats/5/received/1_2.png", "/new/place/.vessomar/chats/5/received/1_2.png"},
      // A working folder that looks like a data folder itself: the last one counts.
      {"/a/.vessomar/chats/1/sent/b/.vessomar/chats/9/sent/",
       "/new/place/.vessomar/chats/9/sent/"},
      {"/new/place/.vessomar/chats/5/sent/", "/new/place/.vessomar/chats/5/sent/"},
      // Nothing below a data folder: given back, and read nowhere.
      {"/etc/", "/etc/"},
      {"chats/5/sent/", "chats/5/sent/"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vsmRebaseImagePath(home, c.stored), c.rebased) << c.stored;
  }
}

// The place of the file a read would open, below today's data folder: ""
// where no image is read, or where the path leads into another data folder.
TEST(KeyImagePaths, NameThePlaceAReadOpens) {
  const std::string home = "/new/place/.vessomar/";
  const struct {
    std::string path;
    const char* place;
  } cases[] = {
      {home + "chats/5/sent/1_2.png", "chats/5/sent/1_2.png"},
      {vsmRebaseImagePath(home, "/old/.vessomar/chats/5/received/") + "b.png",
       "chats/5/received/b.png"},
      {home + "chats/5/a.png", "chats/5/a.png"},
      {home + "chats/5", ""},
      {home + "chats/x5/sent/a.png", ""},
      {home + "chats/5/sent/../sent/a.png", ""},
      {home + "chats/5//sent/a.png", ""},
      {vsmRebaseImagePath(home, "chats/5/sent/a.png"), ""},
      {home + "chats/5/sent/x/.vessomar/chats/6/sent/a.png", ""},
      {"/other/.vessomar/chats/5/sent/a.png", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(vsmKeyImagePlace(home, c.path), c.place) << c.path;
}

// Rows written in another working folder (a data folder moved or restored
// elsewhere) name the same images here.
TEST_F(KeyImages, RowsOfAnotherPlaceWork) {
  const std::string old = "/somewhere/else/.vessomar/chats/";
  ASSERT_EQ(si_.insertSentKgmsTB(kChat, "a.png", old + "7/sent/a.png"), VSM_SUCCESS);
  ASSERT_EQ(si_.insertSentKdfsTB(kChat, "own", old + "7/sent/", "algo", "a.png", "b.png", "i"),
            VSM_SUCCESS);
  // Passed on by a forward: its images lie in the owner's chat folder.
  writeFile(home_ + "chats/3/received/o.png", "owner's image");
  ASSERT_EQ(si_.insertSentKdfsTB(kChat, "passed", old + "3/received/", "algo", "o.png", "o.png",
                                 "i"),
            VSM_SUCCESS);

  VsmKdfRecord own = si_.getKdfRecord(kChat, "SentKdfs", "own");
  EXPECT_EQ(own.path, chat_ + "sent/");
  EXPECT_TRUE(SystemInstance::kdfImagesReadable(own));
  EXPECT_TRUE(SystemInstance::kdfImagesReadable(si_.getKdfRecord(kChat, "SentKdfs", "passed")));
  for (int draw = 0; draw < 20; ++draw) {
    VsmKdfRecord picked;
    ASSERT_EQ(si_.getRandomKdfsTB(kChat, picked.name, picked.path, picked.algo, picked.ikm,
                                  picked.salt, picked.info),
              VSM_SUCCESS);
    EXPECT_EQ(picked.name, "own");
    EXPECT_EQ(picked.path, chat_ + "sent/");
  }
  VessPDU pdu;
  vsm_add_sent_key_material(si_, kChat, pdu);
  ASSERT_EQ(pdu.kgm_collection_size(), 1);
  EXPECT_EQ(pdu.kgm_collection(0).data(), "image a");
}

// A row may name anything. Only a regular file of an image's size in a
// chat's folder of the data folder, reached through no link, is read; the
// rest is unreadable, as a missing image is, and nothing throws.
TEST_F(KeyImages, HostileRowsNameNothingReadable) {
  writeFile("outside/secret.txt", "the user's secret");
  const std::string outside = (dir_.path() / "outside").string() + "/";
  const struct {
    const char* what;
    std::string folder;  // as the row stores it
    std::string name;
    std::function<void()> arrange;
  } cases[] = {
      {"outside the data folder", outside, "secret.txt", [] {}},
      {"out of it by \"..\"", chat_ + "sent/../../../../outside/", "secret.txt", [] {}},
      {"not in a chat's folder", home_ + "chats/x/", "secret.png",
       [&] { writeFile(home_ + "chats/x/secret.png", "x"); }},
      {"a link", chat_ + "sent/", "link.png",
       [&] { fs::create_symlink(outside + "secret.txt", chat_ + "sent/link.png"); }},
      {"through a linked folder", home_ + "chats/8/sent/", "secret.txt",
       [&] {
         fs::create_directories(home_ + "chats/8");
         fs::create_directory_symlink(outside, home_ + "chats/8/sent");
       }},
      {"larger than an image", chat_ + "sent/", "huge.png",
       [&] {
         const int fd = ::open((chat_ + "sent/huge.png").c_str(), O_WRONLY | O_CREAT, 0600);
         ASSERT_EQ(::ftruncate(fd, off_t{1} << 40), 0);  // a sparse terabyte
         ::close(fd);
       }},
      {"a folder", chat_ + "sent/", "folder.png",
       [&] { fs::create_directories(chat_ + "sent/folder.png"); }},
      {"a fifo", chat_ + "sent/", "fifo.png",
       [&] { ASSERT_EQ(::mkfifo((chat_ + "sent/fifo.png").c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log_.clear();
    c.arrange();
    ASSERT_EQ(si_.deleteSentKgmsToPeerTB(kChat), VSM_SUCCESS);
    ASSERT_EQ(si_.deleteSentKdfsToPeerTB(kChat), VSM_SUCCESS);
    ASSERT_EQ(si_.insertSentKgmsTB(kChat, c.name, c.folder + c.name), VSM_SUCCESS);
    ASSERT_EQ(si_.insertSentKdfsTB(kChat, "hostile", c.folder, "algo", c.name, "a.png", "i"),
              VSM_SUCCESS);

    VessPDU pdu;
    vsm_add_sent_key_material(si_, kChat, pdu);
    ASSERT_EQ(pdu.kgm_collection_size(), 1);
    EXPECT_TRUE(pdu.kgm_collection(0).data().empty());
    const VsmKdfRecord record = si_.getKdfRecord(kChat, "SentKdfs", "hostile");
    EXPECT_FALSE(SystemInstance::kdfImagesReadable(record));
    EXPECT_TRUE(log_.contains("refused")) << c.what;
  }
  // Neither does a backup of such a folder end in an exception; refused
  // for the image too large, it leaves no archive.
  VessomarBackup backup((dir_.path() / "b.tar").string());
  EXPECT_FALSE(backup.createBackup(si_.getDatabasePath(), home_ + "chats"));
  EXPECT_FALSE(backup.close());
  EXPECT_FALSE(fs::exists(dir_.path() / "b.tar"));
}

}  // namespace
