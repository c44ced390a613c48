#include "core/base/freed.hpp"

#include "core/base/fs.hpp"
#include "core/base/path.hpp"

namespace qob::base::fs {

int64_t FreedSpace::Remove(const struct stat& st) {
  Links& links = files_[{st.st_dev, st.st_ino}];
  if (links.total == 0) links.total = st.st_nlink;
  // A file counts once, however often its links are noted.
  if (links.removed >= links.total) return 0;
  return ++links.removed == links.total ? static_cast<int64_t>(st.st_size) : 0;
}

int64_t FreedSpace::RemoveTree(const std::string& path) {
  int64_t bytes = 0;
  (void)Walk(path, [&](const std::string& rel, const DirEntry& e) {
    struct stat st {};
    const std::string p = rel.empty() ? path : base::path::Join({path, rel});
    if (e.IsRegular() && ::lstat(p.c_str(), &st) == 0) bytes += Remove(st);
    return Error();
  });
  return bytes;
}

}  // namespace qob::base::fs
