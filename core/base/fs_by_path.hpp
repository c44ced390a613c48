#pragma once

// base::fs's writers by path: they create, change and remove files by a path
// string, resolved anew (links and all) at each call, so that whoever can
// write into a directory on the way can swap an element for a link between
// two calls and aim the next one elsewhere. The program writes only beneath
// a directory it opened once (Root, root.hpp); these stay for the walker
// itself (core/base: fs.cpp, root.cpp) and for test code, which sets up and
// inspects its own scratch trees. Including this header anywhere else fails
// the build: the macro QOB_FS_BY_PATH is defined only for qob_core_base and
// for the test-only targets (cmake/fs_by_path.cmake).

#ifndef QOB_FS_BY_PATH
#error "core/base/fs_by_path.hpp is for the walker and tests only: write beneath a base::fs::Root"
#endif

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/base/fs.hpp"

namespace qob::base::fs {

// Opens path with open(2) flags (O_CLOEXEC is always added).
Result<UniqueFd> Open(const std::string& path, int flags, mode_t mode = 0);

// Writes data to path, creating or truncating it with mode (less umask).
Error WriteFile(const std::string& path, std::string_view data, mode_t mode = 0644);

// Writes data to a temporary file in path's directory, flushes it to disk,
// sets mode (exactly, umask aside) and renames it over path: readers see the
// old or the new file, never a part. The temporary file is removed on every
// failure.
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0600);

// Creates a new file in dir (empty: $TMPDIR or /tmp) whose name is pattern
// with its last "*" replaced by a random decimal number (appended when it has
// none). Mode 0600. Returns the open descriptor and the path. A pattern with
// a "/" fails with "createtemp <pattern>: pattern contains path separator".
struct TempFile {
  UniqueFd fd;
  std::string path;
};
Result<TempFile> CreateTemp(const std::string& dir, std::string_view pattern);

// (Working directories are made only as held directories: held_dir.hpp.)

// Creates the directory and its missing parents with mode (less umask);
// existing directories are fine.
Error MkdirAll(const std::string& path, mode_t mode = 0755);

// Removes path and everything under it without following links (a link is
// removed, not its target; trailing slashes are ignored); a missing path is
// no error. A path ending in "." or ".." is refused (EINVAL).
Error RemoveAll(const std::string& path);

// Renames from to to, failing with EEXIST when to exists (renameat2 with
// RENAME_NOREPLACE; never replaces an existing directory or file). Errors are
// "rename <from> <to>: ..." with a LinkError payload.
Error RenameNoReplace(const std::string& from, const std::string& to);

// Renames from over to (rename(2)); errors as for RenameNoReplace.
Error Rename(const std::string& from, const std::string& to);

}  // namespace qob::base::fs
