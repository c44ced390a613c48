#pragma once

// Working directories that tell whether the process that made them still
// runs. A command that assembles something under a temporary name beside its
// destination (a store directory, a build's bundle, a pulled package copied
// across file systems) leaves that directory behind when it is killed, since
// commands install no signal handler. Each such directory is held by its
// maker through an exclusive advisory lock (flock) on the directory itself;
// the system releases it when the maker ends however it ends. A directory
// of the name pattern that nobody holds is abandoned, and the next run into
// the same place, or a clean-up, removes it; one that is held belongs to a
// live run and is left alone.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/error.hpp"
#include "core/base/fs.hpp"
#include "core/base/root.hpp"

namespace qob::base::fs {

// One held directory. Dropping it releases the lock and removes nothing: the
// owner moves the directory into place or removes it itself. Move-only.
class HeldDir {
 public:
  // Creates and holds a new directory parent/<prefix><random> with mode
  // (less nothing: the mode is set exactly). What killed runs left there
  // first, every parent/<prefix>* that nobody holds, is removed (read-only
  // directories in it too); one that cannot be removed is left for the
  // next run and is no reason to fail. This is the one way the program
  // makes a working directory. prefix must not be empty. Errors are the
  // file system's.
  static Result<HeldDir> Create(const std::string& parent, std::string_view prefix,
                                mode_t mode = 0700);
  // The same directly in the directory of parent, made by name there so
  // that no link inside parent leads it elsewhere.
  static Result<HeldDir> Create(const Root& parent, std::string_view prefix, mode_t mode = 0700);

  // Creates a new directory <held>/<prefix><random> (mode 0700) inside a
  // directory that this run holds and returns its path: the holder's lock
  // covers it, so it needs none of its own and lives until the holder
  // removes the whole. Errors are the file system's.
  // The path held is followed as the caller's choice; the new directory is
  // made by name in it.
  static Result<std::string> CreateInside(const std::string& held, std::string_view prefix);

  HeldDir() = default;
  // A moved-from HeldDir is empty: no path, no lock.
  HeldDir(HeldDir&& other) noexcept { *this = std::move(other); }
  HeldDir& operator=(HeldDir&& other) noexcept {
    path_ = std::exchange(other.path_, {});
    name_ = std::exchange(other.name_, {});
    lock_ = std::move(other.lock_);
    return *this;
  }

  const std::string& Path() const { return path_; }
  // The directory's own name, its last path element.
  const std::string& Name() const { return name_; }

 private:
  std::string path_;
  std::string name_;
  UniqueFd lock_;  // the directory, open and locked
};

// An abandoned directory taken by this run: its name in its parent, the
// directory itself opened as a root of its own, and its lock. Whatever is
// done to it through dir acts on the very directory that was checked and
// locked, whatever its name is swapped for meanwhile. Move-only.
struct Abandoned {
  std::string name;  // its name in the parent
  Root dir;          // the directory itself
  UniqueFd lock;     // the directory open for reading, locked
};

// Takes the lock of the directory name of parent when it is abandoned: a
// directory (not a link) of this process's user that no live process
// holds. The lock stays taken while the result lives, so that nobody takes
// the directory meanwhile. nullopt when it is held, gone, not a directory
// or another user's; other failures are returned.
Result<std::optional<Abandoned>> TakeAbandoned(const Root& parent, std::string_view name);
// The same for the directory at path (its parent's path is followed as the
// caller's choice, its last element never), returning the lock alone.
Result<std::optional<UniqueFd>> TakeAbandoned(const std::string& path);

// Removes the abandoned directory taken from parent and everything in it,
// making each of its directories writable first (a store directory is
// sealed read-only), never following a link: what a sweep of abandoned
// directories calls. The modes of files are left alone. Its name in parent
// goes only while it still names that directory.
Error RemoveAbandoned(const Root& parent, const Abandoned& taken);

// Calls fn with every abandoned directory <prefix>* of parent, each while
// its lock is taken. The first error of listing, of taking a lock or of fn
// is returned.
Error ForEachAbandoned(const Root& parent, std::string_view prefix,
                       const std::function<Error(const Abandoned& taken)>& fn);
// The same with the path of each, beneath the directory parent; a missing
// parent is nothing to do. fn acts on a path's last element only through a
// Root of parent (Root::RemoveAll), which never follows it.
Error ForEachAbandoned(const std::string& parent, std::string_view prefix,
                       const std::function<Error(const std::string& path)>& fn);

}  // namespace qob::base::fs
