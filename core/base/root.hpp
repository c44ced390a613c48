#pragma once

// File operations beneath a root directory that no symbolic link inside the
// root can lead astray. The root is opened once; every path after that is
// relative to it and resolved at the moment of each call with openat2's
// RESOLVE_BENEATH, and the last element is acted on with the *at calls that
// never follow it. So a directory of the path replaced by a link (to
// anywhere, even back inside the root) makes the call fail instead of
// writing, moving or removing through it, however the tree changes between
// calls; a link as the last element is itself opened never, and removed or
// renamed as the link. Whoever may write into a target, a store or a home
// can aim nothing there at a file outside it.
//
// The root's own path is followed once, at Open: it is the caller's choice.
// Errors are "<op> <root>/<rel>: <reason>"; an element that is a link fails
// with "<op> <path>: path goes through a symbolic link", a path that would
// climb out with "<op> <path>: path escapes from <root>".
//
// Thread-safe for concurrent calls on one Root (it holds only a descriptor).

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/base/fs.hpp"

namespace qob::base::fs {

// The cause of a failure on a path that goes through a symbolic link.
inline const Error ErrThroughLink = Sentinel("path goes through a symbolic link");

class Root {
 public:
  // How links are met on the way to a path.
  enum class Links {
    kNever,    // any link on the way fails (writes, moves, removals)
    kBeneath,  // links that stay beneath the root are followed (reading a tree)
  };

  // Opens the directory dir as a root. what names the root in the message of
  // a path that escapes ("the recipe directory"); empty names it by its path.
  static Result<Root> Open(const std::string& dir, std::string what = "");
  // Creates dir with its missing parents (mode, less umask) and opens it.
  static Result<Root> Create(const std::string& dir, mode_t mode = 0755);

  Root() = default;
  Root(Root&&) noexcept = default;
  Root& operator=(Root&&) noexcept = default;

  const std::string& Path() const { return dir_; }
  // The path of rel below the root, for messages and for outside programs.
  std::string PathOf(std::string_view rel) const;

  // Opens rel with open(2) flags (O_CLOEXEC added). With Links::kNever the
  // last element is not followed either (O_NOFOLLOW); O_CREAT makes a file
  // in an existing directory.
  Result<UniqueFd> OpenFile(std::string_view rel, int flags, mode_t mode = 0,
                            Links links = Links::kNever) const;

  // The lstat of rel; nullopt when it is missing (or a directory on the way
  // is). A link on the way is an error.
  Result<std::optional<struct stat>> Lstat(std::string_view rel) const;

  // Creates the directory rel in its existing parent with mode (less
  // umask); an existing rel fails with EEXIST, a link on the way is an
  // error.
  Error Mkdir(std::string_view rel, mode_t mode = 0755) const;

  // Creates the directory rel and its missing parents with mode (less
  // umask); existing directories are fine, a link among them is an error.
  Error MkdirAll(std::string_view rel, mode_t mode = 0755) const;

  // Removes the file, link or empty directory rel. A missing rel is no error.
  Error Remove(std::string_view rel) const;

  // Removes rel and everything under it, never following a link; a missing
  // rel is no error. With open_up each directory is made writable (0700)
  // before it is emptied, as a sealed store directory needs.
  Error RemoveAll(std::string_view rel, bool open_up = false) const;

  // Removes rel (as Remove, or as RemoveAll when all is set) and then each
  // of its parent directories that this leaves empty, up to but never the
  // root itself; it stops silently at the first that is not empty.
  Error RemoveWithParents(std::string_view rel, bool all = false) const;

  // Removes the empty directory rel and each parent it leaves empty, as far
  // as RemoveWithParents goes; a directory that is not empty stops it
  // silently.
  void RemoveEmptyDirs(std::string_view rel) const;

  // Renames from over to (both below the root); with no_replace an existing
  // to fails with EEXIST.
  Error Rename(std::string_view from, std::string_view to, bool no_replace = false) const;
  // The same for from beneath from_root (this root or another) to to beneath
  // this one. Two mounts fail with EXDEV's "invalid cross-device link" in a
  // LinkError, which a caller may answer with a copy.
  Error Rename(const Root& from_root, std::string_view from, std::string_view to,
               bool no_replace = false) const;

  // Makes rel a symbolic link with the text target (never followed here);
  // an existing rel fails with EEXIST.
  Error Symlink(const std::string& target, std::string_view rel) const;

  // The text of the symbolic link rel; nullopt when nothing is there. rel
  // that is not a link fails with EINVAL.
  Result<std::optional<std::string>> Readlink(std::string_view rel) const;

  // Whether a whole-file write is flushed to disk before it is renamed in.
  enum class Flush {
    kYes,
    kNo,  // for files whose loss in a crash costs nothing but a retry
  };
  // Writes data to a new file beside rel named by pattern (its last "*" a
  // random suffix; see CreateTemp), flushes it, sets mode (exactly) and
  // renames it over rel, creating rel's missing directories with mode 0755:
  // readers see the old or the new file, never a part, and a link at rel is
  // replaced, never written through. The temporary file is removed on every
  // failure.
  Error WriteFileAtomic(std::string_view rel, std::string_view data, std::string_view pattern,
                        mode_t mode = 0600, Flush flush = Flush::kYes) const;

  // Copies the regular file src (any path, opened without following a link
  // in its last element) to rel, creating or truncating it (never through a
  // link) with mode (less umask) and creating rel's missing directories with
  // mode 0755.
  Error CopyFileIn(const std::string& src, std::string_view rel, mode_t mode) const;

  // A new file beneath the root, open for reading and writing.
  struct Temp {
    UniqueFd fd;
    std::string rel;  // its path below the root
  };
  // Creates a new file (mode 0600) in the existing directory dir ("." for
  // the root itself) under a name made of pattern, whose last "*" becomes a
  // random text (appended when there is none). A pattern with a "/" is
  // refused with ErrPatternHasSeparator.
  Result<Temp> CreateTemp(std::string_view dir, std::string_view pattern) const;

  // Makes to, beneath this root, a new hard link to from beneath from_root
  // (this root or another). A link as from is linked as the link itself,
  // never followed; an existing to fails with EEXIST, and two file systems
  // with EXDEV's "invalid cross-device link".
  Error Link(const Root& from_root, std::string_view from, std::string_view to) const;

  // Gives rel exactly mode (no umask), never following a link as the last
  // element (changing a link's mode fails).
  Error Chmod(std::string_view rel, mode_t mode) const;

  // Swaps the entries a and b in one step; both must exist.
  Error Exchange(std::string_view a, std::string_view b) const;

  // Opens the directory rel, with no link on the way nor as rel itself, as a
  // root of its own (its path is PathOf(rel), escapes named as this root's
  // are).
  Result<Root> OpenDir(std::string_view rel) const;

  // The error of op on rel with errno_value, in the texts above.
  Error ErrorOf(std::string_view op, std::string_view rel, int errno_value) const;

  // The O_PATH descriptor of the root, for *at calls on names that are
  // already checked.
  int fd() const { return fd_.get(); }

 private:
  Root(std::string dir, std::string what, UniqueFd fd)
      : dir_(std::move(dir)), what_(std::move(what)), fd_(std::move(fd)) {}

  // The directory that holds rel's last element, opened beneath the root
  // with no link on the way, and that element's name.
  struct Parent {
    UniqueFd dir;
    std::string name;
  };
  Result<Parent> OpenParent(std::string_view op, std::string_view rel) const;
  // Opens rel (a directory or any file) beneath the root.
  Result<UniqueFd> Resolve(std::string_view op, std::string_view rel, int flags, mode_t mode,
                           Links links) const;

  std::string dir_;   // the root's path, for messages
  std::string what_;  // how an escape names the root; empty: by its path
  UniqueFd fd_;       // an O_PATH descriptor of the root
};

// What stands at a path that a receipt recorded a file at, next to the
// content recorded for it.
enum class Recorded {
  kGone,        // nothing
  kAsRecorded,  // a regular file (not a link) whose digest is among those recorded
  kChanged,     // anything else: a link, a directory, other content; someone else's now
};

// Compares rel beneath root with digests ("sha256:<hex>" texts), never
// following a link. Only a file kAsRecorded is the recorder's to remove. A
// link on the way is an error, as Lstat's.
Result<Recorded> CompareWithRecord(const Root& root, std::string_view rel,
                                   std::span<const std::string> digests);

}  // namespace qob::base::fs
