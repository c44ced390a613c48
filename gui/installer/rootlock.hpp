#pragma once

// The held install lock of a product root, and the only writer of that
// root. Only Engine (through LockRoot) takes one; the record, the tool
// copies, the publisher key and the removal of the root's own entries are
// its methods, so that no write of the root can happen without the lock.
// Every write goes beneath the root opened when the lock was taken, never
// through a symbolic link inside it.
//
// A RootLock is used by one thread at a time; the lock goes with it.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/fs.hpp"
#include "core/base/root.hpp"

namespace qob::gui::installer {

class Engine;

class RootLock {
 public:
  RootLock(RootLock&&) = default;
  RootLock& operator=(RootLock&&) = default;

  // The name of the lock file below the root; its folder, "installer",
  // holds the tool copies too.
  static constexpr std::string_view kLockFile = "installer/lock";

  // Writes data to rel (below the root) through a new file beside it,
  // flushed, given mode and renamed over rel: readers see the old or the
  // new file. The new file is named "." + rel's name + ".tmp" and a random
  // text; rel's missing folders are made.
  base::Error WriteFileAtomic(std::string_view rel, std::string_view data, mode_t mode) const;

  // Writes the content of the new file open as fd (path names it).
  using Fill = std::function<base::Error(int fd, const std::string& path)>;
  // Judges the complete new file at path; an error keeps rel as it was.
  using Check = std::function<base::Error(const std::string& path)>;
  // Replaces the executable rel with a new file beside it, named "." +
  // rel's name + ".new" and a random text and made exclusively (so a link
  // planted there is never written through): fill writes it, it gets mode
  // 0755 and is flushed, then check (when given) judges it before it is
  // renamed over rel. A failure removes it and leaves rel as it was.
  base::Error ReplaceExecutable(std::string_view rel, const Fill& fill,
                                const Check& check = {}) const;

  // The entries of the root's folder, as base::fs::ReadDir gives them.
  base::Result<std::vector<base::fs::DirEntry>> ReadDir() const;

  // Removes rel and everything under it, never following a link; a
  // missing rel is no error.
  base::Error RemoveAll(std::string_view rel) const;

  // Removes the root's folder itself, which must be empty by now: the
  // error of a root that is not ("remove <root>: ..."); nothing when it is
  // gone already or another folder has taken its place.
  base::Error RemoveRoot() const;

 private:
  friend class Engine;

  // Takes the lock of the root at root without waiting: the root and its
  // "installer" folder are made when missing and the lock file opened (made
  // with mode 0644) beneath it. None when another holds the lock. An error
  // that base::fs::IsNotExist tells apart means the root, its folder or
  // the lock file went while it was being locked (an uninstall that held
  // the lock removed them): locking anew locks the one file in place.
  static base::Result<std::optional<RootLock>> TryTake(const std::string& root);

  RootLock(base::fs::Root root, base::fs::UniqueFd lock)
      : root_(std::move(root)), lock_(std::move(lock)) {}

  base::fs::Root root_;
  base::fs::UniqueFd lock_;  // the locked lock file; closing it lets the lock go
};

}  // namespace qob::gui::installer
