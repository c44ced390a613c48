#pragma once

// Helpers shared by the files of package store; not part of its interface.

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/base/fs.hpp"
#include "core/base/root.hpp"
#include "internal/store/blob.hpp"

namespace qob::store::internal {

// A reader over fd, which must stay open while the reader is used; read
// errors are "read <path>: ...".
ReadFunc FdReader(int fd, std::string path);

// Refuses a package name or version that must not become path elements:
// the manifest's identity rules, which also refuse a name that path
// cleaning changes and a version that breaks the one-line rule, so that a
// pull refuses exactly what the store does.
base::Error CheckIdentity(std::string_view name, std::string_view version);

// dir + "/" + name.
std::string Child(std::string_view dir, std::string_view name);

// True when err carries the errno e of a failed call on one path or two.
bool HasErrno(const base::Error& err, int e);

// Refuses a path that holds a NUL byte (the system would cut it short).
base::Error CheckPathText(std::string_view path);

// The helpers below change files only beneath a root, through paths below
// it (base/root.hpp): no directory on the way replaced by a symbolic link
// can lead a write, a chmod or a removal outside.

// The directory rel of home (the store of the data home, the staging root
// of the cache home) as a root, opened beneath home so that a link in its
// place is refused; home's own path is the caller's choice. With create,
// home and rel are made with mode when missing.
base::Result<base::fs::Root> OpenBelow(const std::string& home, std::string_view rel, bool create,
                                       mode_t mode = 0755);

// True when rel names an existing entry of any kind (a link as the last
// element is the link); a directory on the way that is missing or no
// directory is false, one that is a link an error.
base::Result<bool> Exists(const base::fs::Root& root, std::string_view rel);

// Creates rel and its missing parents, each new one with exactly mode
// (whatever the file-creation mask); an existing one must be a directory.
base::Error MkdirUnder(const base::fs::Root& root, std::string_view rel, mode_t mode);

// Visits every entry below the directory rel ("." for the root itself),
// depth-first in byte order of names, never following symbolic links, with
// the open directory that holds it (entry.name is its name there) and its
// path below the root. visit returns base::fs::ErrSkipDir for a directory
// to leave its content out; any other error ends the walk and is returned.
// A directory that cannot be found (a missing rel, or one removed while the
// walk runs) is skipped.
using BelowFunc =
    std::function<base::Error(int dir, const std::string& rel, const base::fs::DirEntry& entry)>;
base::Error WalkBelow(const base::fs::Root& root, std::string_view rel, const BelowFunc& visit);

// Takes every write bit from the directory rel and from every directory and
// regular file below it: a complete store directory is immutable.
base::Error Seal(const base::fs::Root& root, std::string_view rel);

// Gives the directory rel the owner's write bit back (when it lost it),
// runs change, and takes the bit away again.
base::Error WithWritableDir(const base::fs::Root& root, std::string_view rel,
                            const std::function<base::Error()>& change);

}  // namespace qob::store::internal
