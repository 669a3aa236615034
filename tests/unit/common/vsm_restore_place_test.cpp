// A restore run as root into another user's folder, raced by that user: at
// each step of the restore, a folder below the target, the target or its
// parent is swapped for a link to the same place in a folder that stands
// for anywhere else on the machine, which must stay as it was; and the way
// to the target, which the restore takes only when no user but root could
// have steered it.
#include "vsm_restore_place.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "log_capture.h"
#include "scratch_dir.h"
#include "state_files.h"
#include "vsm_backup.h"
#include "vsm_restore_steps.h"

namespace fs = std::filesystem;

namespace {

constexpr uid_t kUser = 4321;
constexpr gid_t kGroup = 4322;

void writeArchive(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& files,
                  const std::vector<std::string>& folders) {
  std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(),
                                                            archive_write_free);
  archive_write_set_format_pax_restricted(a.get());
  ASSERT_EQ(archive_write_open_filename(a.get(), path.c_str()), ARCHIVE_OK);
  const auto add = [&](const std::string& name, const std::string* data) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                         archive_entry_free);
    archive_entry_set_pathname(entry.get(), name.c_str());
    archive_entry_set_filetype(entry.get(), data != nullptr ? AE_IFREG : AE_IFDIR);
    archive_entry_set_perm(entry.get(), 0644);
    archive_entry_set_size(entry.get(), data != nullptr ? static_cast<la_int64_t>(data->size()) : 0);
    ASSERT_EQ(archive_write_header(a.get(), entry.get()), ARCHIVE_OK);
    if (data != nullptr) archive_write_data(a.get(), data->data(), data->size());
  };
  for (const std::string& folder : folders) add(folder, nullptr);
  for (const auto& [name, data] : files) add(name, &data);
  ASSERT_EQ(archive_write_close(a.get()), ARCHIVE_OK);
}

// Everything at and below root but the subtrees `skip`: path -> kind, mode,
// owner and content (or link target).
std::map<std::string, std::string> snapshot(const fs::path& root,
                                            const std::vector<fs::path>& skip = {}) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    if (std::find(skip.begin(), skip.end(), it->path()) != skip.end()) {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    std::string what = std::to_string(st.st_mode) + ":" + std::to_string(st.st_uid) + ":" +
                       std::to_string(st.st_gid) + ":";
    if (S_ISLNK(st.st_mode)) {
      what += fs::read_symlink(it->path()).string();
    } else if (S_ISREG(st.st_mode)) {
      what += std::to_string(std::hash<std::string>()(readFile(it->path())));
    }
    out[it->path().lexically_relative(root).string()] = what;
  }
  return out;
}

// A data folder's state as a user's program leaves it below `home`, owned
// by `uid`: folders open to others, so that a restore brings them to 0700,
// and the staging folder of a restore killed there, for its sweep.
void makeState(const fs::path& home, const std::string& database, uid_t uid, gid_t gid) {
  writeFile(home / ".vessomar/dbase/vsmchat.db", database);
  writeFile(home / ".vessomar/chats/1/sent/a.png", "the current image");
  fs::create_directories(home / ".vessomar/temporaries");
  writeFile(home / ".vessomar/.restore-AbC123/.owner", "");
  writeFile(home / ".vessomar/.restore-AbC123/0", "a staged copy");
  writeFile(home / ".vessomar/.restore-AbC123/inner/1", "a staged copy below a folder");
  for (const fs::path& path : {home, home / ".vessomar", home / ".vessomar/dbase",
                               home / ".vessomar/chats", home / ".vessomar/chats/1",
                               home / ".vessomar/chats/1/sent", home / ".vessomar/temporaries"}) {
    ::chmod(path.c_str(), 0755);
    ::lchown(path.c_str(), uid, gid);
  }
  for (const auto& entry : fs::recursive_directory_iterator(home)) {
    ::lchown(entry.path().c_str(), uid, gid);
  }
}

// The racing user. The restore's steps are counted; at the step `at`, the
// folder of the step (the one it names, or the one it works in) or the
// folder `depth` levels above it, if it lies below `home`, is renamed
// aside and a link to its place in `elsewhere` takes its name.
struct Race {
  fs::path home, elsewhere, aside;
  int step = 0;
  int at = 0;
  std::size_t depth = 0;
  bool swapped = false;
  std::vector<std::size_t> choices;  // per step: how many folders could be swapped

  // The folders below home that a swap at this step could take, nearest
  // first.
  std::vector<fs::path> candidates(int folder, const char* name) const {
    std::error_code ec;
    fs::path at = fs::read_symlink("/proc/self/fd/" + std::to_string(folder), ec);
    std::vector<fs::path> found;
    if (ec) return found;
    struct stat st {};
    if (*name != '\0' && below(at / name) && ::lstat((at / name).c_str(), &st) == 0 &&
        S_ISDIR(st.st_mode)) {
      found.push_back(at / name);
    }
    for (; below(at); at = at.parent_path()) found.push_back(at);
    return found;
  }

  bool below(const fs::path& path) const {
    const fs::path relative = path.lexically_relative(home);
    return !relative.empty() && relative != "." && *relative.begin() != "..";
  }

  void onStep(int folder, const char* name) {
    const std::vector<fs::path> found = candidates(folder, name);
    ++step;
    if (at == 0) choices.push_back(found.size());
    if (step != at || depth >= found.size()) return;
    const fs::path victim = found[depth];
    const fs::path twin = elsewhere / victim.lexically_relative(home);
    fs::create_directories(aside);
    ASSERT_EQ(::rename(victim.c_str(), (aside / std::to_string(step)).c_str()), 0) << victim;
    ASSERT_EQ(::symlink(twin.c_str(), victim.c_str()), 0) << victim;
    swapped = true;
  }
};

std::function<void(int, const char*)>* gOnStep = nullptr;

// Makes `onStep` act at each step of a restore while it lives.
class Racing {
 public:
  explicit Racing(std::function<void(int, const char*)> onStep) : onStep_(std::move(onStep)) {
    gOnStep = &onStep_;
    vsmRestoreStepHook = [](int folder, const char* name) { (*gOnStep)(folder, name); };
  }
  explicit Racing(Race& race) : Racing([&race](int f, const char* n) { race.onStep(f, n); }) {}
  ~Racing() {
    vsmRestoreStepHook = nullptr;
    gOnStep = nullptr;
  }
  Racing(const Racing&) = delete;
  Racing& operator=(const Racing&) = delete;

 private:
  std::function<void(int, const char*)> onStep_;
};

// A restore by root into a user's folder never changes anything outside
// it, whichever folder the user swaps for a link, at whichever step: into
// the user's data folder over an earlier state, and into a folder the
// restore makes with its parent.
TEST(RestoreRace, AFolderSwappedForALinkNeverLeadsTheRestoreOutOfItsTarget) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root restores into another user's folder";
  ScratchDir dir;
  LogCapture log;
  const std::string current = programDatabase("the current");
  writeArchive("state.tar",
               {{".vessomar/dbase/vsmchat.db",
                 programDatabase("the archive's", {".vessomar/chats/1/sent/a.png",
                                                   ".vessomar/chats/1/sent/b.png",
                                                   ".vessomar/chats/2/received/c.png"})},
                {".vessomar/chats/1/sent/a.png", "the archive's image"},
                {".vessomar/chats/1/sent/b.png", "a new image"},
                {".vessomar/chats/2/received/c.png", "a new chat's image"}},
               {".vessomar/chats/3/sent"});
  // Anywhere else: every place a link could lead to holds what the
  // target's twin holds, so that a step that followed one would find
  // something there to change.
  const fs::path elsewhere = dir.path() / "elsewhere";
  makeState(elsewhere, current, 0, 0);
  makeState(elsewhere / "new/state", current, 0, 0);
  const std::map<std::string, std::string> world =
      snapshot(dir.path(), {dir.path() / "scratch", dir.path() / "aside"});

  for (const char* target : {"scratch/user", "scratch/user/new/state"}) {
    SCOPED_TRACE(target);
    Race race;
    race.home = dir.path() / "scratch/user";
    race.elsewhere = elsewhere;
    race.aside = dir.path() / "aside";
    const auto run = [&](int at, std::size_t depth) {
      fs::remove_all("scratch");
      fs::remove_all("aside");
      fs::create_directories("scratch/user");
      ASSERT_EQ(::chown("scratch/user", kUser, kGroup), 0);
      if (std::string(target) == "scratch/user") makeState("scratch/user", current, kUser, kGroup);
      race.step = 0;
      race.at = at;
      race.depth = depth;
      race.swapped = false;
      Racing racing(race);
      VessomarBackup::extractBackup("state.tar", target);
    };
    run(0, 0);  // counts the steps and what each could swap
    const std::vector<std::size_t> choices = race.choices;
    ASSERT_GT(choices.size(), 20u);
    int swaps = 0;
    for (std::size_t step = 1; step <= choices.size(); ++step) {
      for (std::size_t depth = 0; depth < choices[step - 1]; ++depth) {
        run(static_cast<int>(step), depth);
        swaps += race.swapped ? 1 : 0;
        ASSERT_EQ(snapshot(dir.path(), {dir.path() / "scratch", dir.path() / "aside"}), world)
            << "swapped at step " << step << ", " << depth << " folders up";
      }
    }
    EXPECT_GT(swaps, 50);
  }
}

// The owner of a folder that stands for any other user's data folder.
constexpr uid_t kOther = 65534;

void chownAll(const fs::path& root, uid_t uid, gid_t gid) {
  ::lchown(root.c_str(), uid, gid);
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    ::lchown(entry.path().c_str(), uid, gid);
  }
}

// The user's link at `at` to `to`, as the user would make it.
void userLink(const fs::path& to, const fs::path& at, uid_t uid = kUser, gid_t gid = kGroup) {
  ASSERT_EQ(::symlink(to.c_str(), at.c_str()), 0) << at;
  ASSERT_EQ(::lchown(at.c_str(), uid, gid), 0) << at;
}

// The way to the target of a root restore into a user's folder, raced by
// that user, who owns the target's parent and the folder above it: at each
// step of the restore (the walk to the target and the owner's lookup
// included), the target or its parent is swapped for a link to its twin in
// another user's folder, or the link put where the restore is to make the
// target. That other user's folder stays as it was, contents, modes and
// owners; a restore that succeeds has placed the archive in the very
// folder first named, wherever the user moved it.
TEST(RestoreRace, TheWayToTheTargetCannotBeSwapped) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root restores into another user's folder";
  ScratchDir dir;
  LogCapture log;
  const std::string archived = programDatabase("the archive's");
  writeArchive("state.tar",
               {{".vessomar/dbase/vsmchat.db", archived},
                {".vessomar/chats/1/sent/a.png", "the archive's image"}},
               {});
  const std::string current = programDatabase("the current");
  const fs::path elsewhere = dir.path() / "elsewhere";
  for (const char* name : {"target", "fresh"}) makeState(elsewhere / "user" / name, current, 0, 0);
  chownAll(elsewhere, kOther, kOther);
  const auto world = [&] {
    return snapshot(dir.path(), {dir.path() / "scratch", dir.path() / "aside"});
  };
  const std::map<std::string, std::string> before = world();

  struct Swap {
    fs::path victim, twin, aside;
    int at = 0, step = 0;
    bool moved = false;
  };
  for (const char* target : {"target", "fresh"}) {
    for (const bool parent : {false, true}) {
      SCOPED_TRACE(std::string(target) + (parent ? ", its parent swapped" : ", itself swapped"));
      const fs::path user = dir.path() / "scratch/user";
      Swap swap;
      swap.victim = parent ? user : user / target;
      swap.twin = parent ? elsewhere / "user" : elsewhere / "user" / target;
      swap.aside = dir.path() / "aside";
      const auto run = [&](int at) {
        fs::remove_all(dir.path() / "scratch");
        fs::remove_all(swap.aside);
        fs::create_directories(user);
        if (std::string(target) == "target") makeState(user / target, current, kUser, kGroup);
        chownAll(dir.path() / "scratch", kUser, kGroup);
        swap.at = at;
        swap.step = 0;
        swap.moved = false;
        Racing racing([&](int, const char*) {
          if (++swap.step != swap.at) return;
          struct stat st {};
          if (::lstat(swap.victim.c_str(), &st) == 0) {
            ASSERT_EQ(::rename(swap.victim.c_str(), swap.aside.c_str()), 0);
            swap.moved = true;
          }
          userLink(swap.twin, swap.victim);
        });
        return VessomarBackup::extractBackup("state.tar", (user / target).string());
      };
      ASSERT_TRUE(run(0));
      const int steps = swap.step;
      ASSERT_GT(steps, 20);
      int refused = 0;
      for (int at = 1; at <= steps; ++at) {
        const bool restored = run(at);
        refused += restored ? 0 : 1;
        ASSERT_EQ(world(), before) << "swapped at step " << at;
        if (!restored) continue;
        const fs::path first = !swap.moved ? user / target
                               : parent    ? swap.aside / target
                                           : swap.aside;
        EXPECT_TRUE(readFile(first / ".vessomar/dbase/vsmchat.db") == archived)
            << "swapped at step " << at;
      }
      EXPECT_GT(refused, 0);
    }
  }
}

// Links and folders on the way to the target, there before a root restore
// starts: a link is followed only when root alone could have put it
// there, and the way never enters a folder of another user below a
// user's own. A way refused makes and changes nothing.
TEST(RestoreWay, OnlyAWayRootAloneControlsIsTaken) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root restores into another user's folder";
  ScratchDir dir;
  LogCapture log;
  const std::string archived = programDatabase("the archive's");
  writeArchive("state.tar", {{".vessomar/dbase/vsmchat.db", archived}}, {});
  const fs::path user = dir.path() / "scratch/user";
  fs::create_directories(user / "target");
  fs::create_directories(user / "other");
  makeState(dir.path() / "elsewhere/target", programDatabase("another user's"), 0, 0);
  chownAll(dir.path() / "scratch", kUser, kGroup);
  chownAll(dir.path() / "elsewhere", kOther, kOther);
  chownAll(user / "other", kOther, kOther);
  userLink("../../elsewhere/target", user / "link");
  userLink("../../elsewhere/target", user / "root-link", 0, 0);
  fs::create_directories("links");
  fs::permissions("links", fs::perms(0755));
  userLink("../scratch/user/target", "links/to-target", 0, 0);
  userLink((dir.path() / "links/to-target").string(), "links/to-a-link", 0, 0);
  userLink("../elsewhere/target", "links/users-link");
  fs::create_directories("open");
  fs::permissions("open", fs::perms(01777));
  userLink("../scratch/user/target", "open/to-target", 0, 0);
  const std::map<std::string, std::string> before = snapshot(dir.path(), {});

  const struct {
    const char* target;
    const char* refusal;  // null: restored into scratch/user/target
  } cases[] = {
      {"scratch/user/link", "its way passes the symbolic link"},
      {"scratch/user/link/new", "its way passes the symbolic link"},
      {"scratch/user/root-link", "its way passes the symbolic link"},
      {"links/users-link", "its way passes the symbolic link"},
      {"open/to-target", "its way passes the symbolic link"},
      {"scratch/user/other", "which belongs to another user than the folder above it"},
      {"scratch/user/other/new", "which belongs to another user than the folder above it"},
      {"links/to-target", nullptr},
      {"links/to-a-link", nullptr},
      {"scratch/../links/to-target/", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    log.clear();
    const bool restored = VessomarBackup::extractBackup("state.tar", c.target);
    if (c.refusal != nullptr) {
      EXPECT_FALSE(restored);
      EXPECT_TRUE(log.contains(std::string("Refused the restore into ") + c.target))
          << ::testing::PrintToString(log.messages());
      EXPECT_TRUE(log.contains(c.refusal)) << ::testing::PrintToString(log.messages());
    } else {
      ASSERT_TRUE(restored) << ::testing::PrintToString(log.messages());
      const fs::path database = user / "target/.vessomar/dbase/vsmchat.db";
      EXPECT_TRUE(readFile(database) == archived);
      struct stat st {};
      ASSERT_EQ(::lstat(database.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, kUser);
      fs::remove_all(user / "target/.vessomar");
    }
    EXPECT_EQ(snapshot(dir.path(), {}), before);
  }
}

// A restore run by a user other than root may follow that user's own
// links in folders only the user can change, as root's restore follows
// root's: its caller steers it. Another user's link there is refused.
TEST(RestoreWay, AUsersRestoreFollowsThatUsersOwnLinks) {
  if (::geteuid() != 0) GTEST_SKIP() << "the test takes on a user's identity";
  ScratchDir dir;
  fs::permissions(dir.path(), fs::perms(0755));
  const std::string archived = programDatabase("the archive's");
  writeArchive("state.tar", {{".vessomar/dbase/vsmchat.db", archived}}, {});
  fs::permissions("state.tar", fs::perms(0644));
  fs::create_directories("scratch/user/target");
  fs::permissions("scratch/user", fs::perms(0755));
  chownAll("scratch", kUser, kGroup);
  userLink("target", "scratch/user/mine");
  userLink("target", "scratch/user/theirs", kOther, kOther);
  const auto restoreAsUser = [](const char* target) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      const bool user = ::setgid(kGroup) == 0 && ::setuid(kUser) == 0;
      ::_exit(!user ? 2 : VessomarBackup::extractBackup("state.tar", target) ? 0 : 1);
    }
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)
               ? WEXITSTATUS(status)
               : -1;
  };
  EXPECT_EQ(restoreAsUser("scratch/user/theirs"), 1);
  EXPECT_FALSE(fs::exists("scratch/user/target/.vessomar"));
  EXPECT_EQ(restoreAsUser("scratch/user/mine"), 0);
  EXPECT_TRUE(readFile("scratch/user/target/.vessomar/dbase/vsmchat.db") == archived);
}

}  // namespace
