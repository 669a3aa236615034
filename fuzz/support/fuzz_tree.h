// A copy of a few folders (names, kinds, modes and bytes), compared with the
// live folders and written back over them: how an input's changes to files
// are found and undone.
#ifndef VSM_FUZZ_TREE_H_
#define VSM_FUZZ_TREE_H_

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

class VsmFuzzTree {
 public:
  // Copies the folders `roots` (paths relative to `base`) with everything
  // below them, except the files and folders `excluded` (also relative).
  void capture(const std::string& base, const std::vector<std::string>& roots,
               const std::vector<std::string>& excluded);

  // Paths (relative to base) that were added, removed or changed since.
  std::vector<std::string> changes() const;
  // Whether the copy holds the path.
  bool holds(const std::string& relative) const { return copy_.count(relative) != 0; }

  // Makes the live folders equal to the copy again.
  void restore() const;

 private:
  struct Entry {
    mode_t mode = 0;    // kind and permissions
    off_t size = 0;
    std::string bytes;  // a file's content, a link's target
    bool operator==(const Entry&) const = default;
  };
  using Entries = std::map<std::string, Entry>;

  // The live entries; a file's bytes are read only when `wanted` has an
  // entry of the same kind and size there (nothing else can be equal).
  Entries read(const Entries* wanted) const;
  void readInto(const std::string& relative, const Entries* wanted, Entries& entries) const;
  bool isExcluded(const std::string& relative) const;

  std::string base_;
  std::vector<std::string> roots_;
  std::vector<std::string> excluded_;
  Entries copy_;
};

#endif  // VSM_FUZZ_TREE_H_
