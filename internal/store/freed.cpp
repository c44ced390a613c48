#include "internal/store/freed.hpp"

namespace qob::store {

int64_t FreedSpace::Remove(const struct stat& st) {
  Links& links = files_[{st.st_dev, st.st_ino}];
  if (links.total == 0) links.total = st.st_nlink;
  // A file counts once, however often its links are noted.
  if (links.removed >= links.total) return 0;
  return ++links.removed == links.total ? static_cast<int64_t>(st.st_size) : 0;
}

}  // namespace qob::store
