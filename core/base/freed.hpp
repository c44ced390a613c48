#pragma once

// The bytes that removing files frees on disk: the one count of every
// clean-up (garbage collection and its trash, the staging of interrupted
// runs, the image step cache), so that what a command reports as freed is
// what leaves the disk. A file's size counts once the last of its links is
// among those removed, however many of them are; a file that keeps a link
// elsewhere (a kept blob, a store directory that stays, a pulled package
// outside the store) frees nothing. One FreedSpace is shared by the
// clean-ups of one run, so that the files they share (staging files are
// hard links to blobs) count once between them.
//
// Not thread-safe: one run's clean-ups note their files one after another.

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "core/base/root.hpp"

namespace qob::base::fs {

class FreedSpace {
 public:
  // Notes that the link st describes goes, and returns the bytes this frees:
  // the file's size when it is the last of its links to be noted, else 0.
  // The first note of a file must be read before any of its links is
  // removed; later notes may come after.
  int64_t Remove(const struct stat& st);

  // Notes every regular file below the directory open as dir (never
  // following a link, however the tree changes meanwhile) as going, before
  // it is removed, and returns the bytes that frees. What cannot be read
  // counts nothing.
  int64_t RemoveTree(const Root& dir);
  // The same for the file or directory at path, whose last element is
  // never followed (its parent's path is, as the caller's choice).
  int64_t RemoveTree(const std::string& path);

 private:
  // What RemoveTree counts below dir, itself aside.
  int64_t CountBelow(const Root& dir);

  struct Links {
    nlink_t total = 0;    // the file's links when it was first noted
    nlink_t removed = 0;  // the links noted since
  };
  std::map<std::pair<dev_t, ino_t>, Links> files_;
};

}  // namespace qob::base::fs
