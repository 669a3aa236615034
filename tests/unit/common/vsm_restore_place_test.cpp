// A restore run as root into another user's folder, raced by that user: at
// each step of the restore, a folder below the target is swapped for a
// link to the same place in a folder that stands for anywhere else on the
// machine, which must stay as it was.
#include "vsm_restore_place.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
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
    if (*name != '\0' && ::lstat((at / name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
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

Race* gRace = nullptr;

// Makes the racing user act at each step while it lives.
class Racing {
 public:
  explicit Racing(Race& race) {
    gRace = &race;
    vsmRestoreStepHook = [](int folder, const char* name) { gRace->onStep(folder, name); };
  }
  ~Racing() {
    vsmRestoreStepHook = nullptr;
    gRace = nullptr;
  }
  Racing(const Racing&) = delete;
  Racing& operator=(const Racing&) = delete;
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
      snapshot(dir.path(), {dir.path() / "home", dir.path() / "aside"});

  for (const char* target : {"home/user", "home/user/new/state"}) {
    SCOPED_TRACE(target);
    Race race;
    race.home = dir.path() / "home/user";
    race.elsewhere = elsewhere;
    race.aside = dir.path() / "aside";
    const auto run = [&](int at, std::size_t depth) {
      fs::remove_all("home");
      fs::remove_all("aside");
      fs::create_directories("home/user");
      ASSERT_EQ(::chown("home/user", kUser, kGroup), 0);
      if (std::string(target) == "home/user") makeState("home/user", current, kUser, kGroup);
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
        ASSERT_EQ(snapshot(dir.path(), {dir.path() / "home", dir.path() / "aside"}), world)
            << "swapped at step " << step << ", " << depth << " folders up";
      }
    }
    EXPECT_GT(swaps, 50);
  }
}

}  // namespace
