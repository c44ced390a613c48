/*
 * Counts the bytes that removing files gives back, keyed by device and inode: both RemoveTree
 * forms lead to Remove, which weighs the links noted so far against the link count seen first.
 */
#include "core/base/freed.hpp"

#include <fcntl.h>

#include "core/base/fs.hpp"
#include "core/base/kill_point.hpp"
#include "core/base/path.hpp"

namespace qob::base::fs {

int64_t FreedSpace::Remove(const struct stat& st) {
  // The first note creates a zeroed entry and fixes its total. For a 100-byte file with two links,
  // the notes return 0, then 100, then 0 for further ones.
  Links& links = files_[{st.st_dev, st.st_ino}];
  if (links.total == 0) links.total = st.st_nlink;
  // A file counts once, however often its links are noted.
  if (links.removed >= links.total) return 0;
  return ++links.removed == links.total ? static_cast<int64_t>(st.st_size) : 0;
}

int64_t FreedSpace::RemoveTree(const Root& dir) {
  StepPoint("freed-tree", dir.Path());
  return CountBelow(dir);
}

int64_t FreedSpace::CountBelow(const Root& dir) {
  Result<UniqueFd> fd = dir.OpenFile(".", O_RDONLY | O_DIRECTORY);
  if (!fd) return 0;
  Result<std::vector<DirEntry>> entries = ReadDir(std::move(*fd), dir.Path());
  if (!entries) return 0;
  int64_t bytes = 0;
  for (const DirEntry& e : *entries) {
    if (e.IsDir()) {
      StepPoint("freed-tree", dir.PathOf(e.name));
      // Opened by name with no link: a directory swapped for a link since
      // it was listed counts nothing.
      if (Result<Root> sub = dir.OpenDir(e.name)) bytes += CountBelow(*sub);
    } else if (e.IsRegular()) {
      // The listed type may be out of date, so the entry is examined again before its size and
      // link count are used; one that has vanished adds nothing.
      Result<std::optional<struct stat>> st = dir.Lstat(e.name);
      if (st && *st && S_ISREG((*st)->st_mode)) bytes += Remove(**st);
    }
  }
  return bytes;
}

int64_t FreedSpace::RemoveTree(const std::string& path) {
  Result<Root> parent = Root::Open(base::path::Dir(path));
  if (!parent) return 0;
  const std::string name = base::path::Base(path);
  Result<std::optional<struct stat>> st = parent->Lstat(name);
  if (!st || !*st) return 0;
  if (S_ISREG((*st)->st_mode)) return Remove(**st);
  if (!S_ISDIR((*st)->st_mode)) return 0;
  Result<Root> dir = parent->OpenDir(name);
  return dir ? RemoveTree(*dir) : 0;
}

}  // namespace qob::base::fs
