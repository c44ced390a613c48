#pragma once

// The bytes that removing files frees on disk. A file's size counts once
// the last of its links is among those removed, however many of them are;
// a file that keeps a link elsewhere (a kept blob, a store directory that
// stays, a pulled package outside the store) frees nothing. One FreedSpace
// is shared by the clean-ups of one run (garbage collection, the staging of
// interrupted runs), so that the files they share (staging files are hard
// links to blobs) count once between them.

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <utility>

namespace qob::store {

class FreedSpace {
 public:
  // Notes that the link st describes goes, and returns the bytes this frees:
  // the file's size when it is the last of its links to be noted, else 0.
  // The first note of a file must be read before any of its links is
  // removed; later notes may come after.
  int64_t Remove(const struct stat& st);

 private:
  struct Links {
    nlink_t total = 0;    // the file's links when it was first noted
    nlink_t removed = 0;  // the links noted since
  };
  std::map<std::pair<dev_t, ino_t>, Links> files_;
};

}  // namespace qob::store
