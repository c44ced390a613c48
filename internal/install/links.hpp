#pragma once

// Entry points and shared-file links. A package of type pkg or generic is
// made usable by links from two shared places into its immutable store
// directory: one symbolic link per command (the manifest's entry points) in
// a profile's bin directory, and one link per payload file under a shared
// top-level directory (share, lib, ...) in the profile's shared home,
// merged with other packages' files as a link farm merges prefixes.
//
// Links keep no record of their own: who owns an existing link is read back
// from the file system each time (a symbolic link's target, or a regular
// file's identity or content compared with other installed versions of the
// same package). Nothing is rolled back: each operation stops at its first
// error and leaves the links made or removed so far.
//
// No link is ever made at, and nothing is ever replaced at, a path that
// holds qob's own state in the data home (the store, receipts, profiles,
// pins, lock and trust files: OwnState), even with force, so that a bin
// directory or a profile root placed over the data home cannot hand a
// package qob's bookkeeping.
//
// Callers hold the store lock.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/root.hpp"
#include "internal/manifest/manifest.hpp"
#include "internal/store/receipt.hpp"

namespace qob::install {

// The top-level payload directories whose files are linked into the shared
// home, in this order.
inline constexpr std::array<std::string_view, 8> SharedTopLevelDirs = {
    "share", "lib", "libexec", "etc", "include", "doc", "man", "data"};

// The manifest of a receipt's version: <store path>/zorvik-package.json,
// read and validated; errors unchanged.
base::Result<manifest::Manifest> LoadPackageManifest(const store::Receipt& receipt);

// SharedTopLevelDirs followed by extra, in order, duplicates kept.
std::vector<std::string> EffectiveSharedDirs(const std::vector<std::string>& extra);

// True for the types whose versions are linked: pkg and generic.
bool sharesLinkFarm(std::string_view type);

// The receipts of every installed version of name but version, in the
// order of store::ListVersions.
base::Result<std::vector<store::Receipt>> otherVersions(const std::string& home,
                                                        const std::string& name,
                                                        const std::string& version);

// True when path lies inside the data home's own state: the home itself or
// a directory above it, or anything at or below one of the home's reserved
// top-level entries other than the link areas bin and current (names
// compared without regard to case). Symbolic links in the parent
// directories of path and in home are resolved as well.
bool OwnState(const std::string& home, const std::string& path);

// OwnState for many paths of one linking pass: the data home is resolved
// once, and each parent directory that exists once, so that a pass over a
// thousand files makes a few system calls per file. Directories replaced by
// links during the pass are not seen, so a check lives for one pass only.
class OwnStateCheck {
 public:
  explicit OwnStateCheck(const std::string& home);
  bool operator()(const std::string& path);

 private:
  std::string lexical_home_;  // empty when there is no data home to protect
  std::string real_home_;
  std::map<std::string, std::string> real_dirs_;  // existing parent directory to its real path
};

// Every pass opens its link directories once and makes, reads and removes
// links beneath them (base::fs::Root): a directory on the way that is a
// symbolic link is refused with an error naming its path, and an entry that
// is a link is met as that link, never followed. A shared home and a bin
// directory of the user's choosing are followed once, as the caller's
// choice.

// The directory of command links bin_dir (made first, 0755, when create is
// set). One directly inside shared_home (a rooted profile's <root>/bin) is
// part of that tree and opened beneath it, so that a link in its place
// fails; one elsewhere is the command-link directory the user chose (a
// symbolic link to a directory of their own is common) and is followed.
base::Result<base::fs::Root> OpenBinDir(const std::string& bin_dir, const std::string& shared_home,
                                        bool create);

// The shared home opened as the root of its shared files (made first, 0755,
// when create is set).
base::Result<base::fs::Root> OpenSharedHome(const std::string& shared_home, bool create);

// Links the receipt's commands into bin_dir: <bin_dir>/<command> -> <store
// path>/payload/<entry point>. An existing entry is replaced when force is
// set or the package owns it (commandOwned); otherwise linking fails with
// exit code 4. Command names that are empty, "." or "..", or hold "/", "\"
// or NUL fail with "invalid command name %q"; a link at a path of qob's own
// state (OwnState of home) fails with exit code 4. Other errors read
// "link command %q: %w". home is the data home.
base::Error linkEntrypointsOver(const std::string& home, const store::Receipt& receipt, bool force,
                                const std::string& bin_dir, const std::string& shared_home,
                                const std::vector<store::Receipt>& others);
base::Error linkEntrypoints(const std::string& home, const store::Receipt& receipt, bool force,
                            const std::string& bin_dir, const std::string& shared_home);

// Removes the receipt's command links in bin_dir that point into its store
// path; "unlink command %q: %w" on failure (an entry that is not a link is
// a failure). A recorded name that is not a plain command name is skipped
// with a warning. A missing bin_dir holds none.
base::Error unlinkEntrypoints(const store::Receipt& receipt, const std::string& bin_dir,
                              const std::string& shared_home);

// Links every file among files whose top-level directory is one of
// shared_dirs into shared_home: a symbolic link, else a hard link, else a
// copy with the file's mode. Ownership and force as for commands; a
// directory in the way is never replaced. Errors read "link %q: %w".
base::Error linkSharedFilesOver(const std::string& home, const std::string& shared_home,
                                const store::Receipt& receipt,
                                const std::vector<manifest::File>& files,
                                const std::vector<std::string>& shared_dirs, bool force,
                                const std::vector<store::Receipt>& others);
base::Error linkSharedFiles(const std::string& home, const std::string& shared_home,
                            const store::Receipt& receipt, const std::vector<manifest::File>& files,
                            const std::vector<std::string>& shared_dirs, bool force);

// Removes the shared-file symbolic links that point into the receipt's
// store path; hard links and copies stay. Errors read "unlink %q: %w".
base::Error unlinkSharedFiles(const std::string& shared_home,
                              const std::vector<manifest::File>& files,
                              const std::vector<std::string>& shared_dirs,
                              const store::Receipt& receipt);

// Single links, by their names beneath an opened directory.

// Makes command in bin a symbolic link to target. An existing entry fails
// with exit code 4, "command already exists: %s (use --force to replace
// it)", unless force, which deletes it first (a directory only when empty).
base::Error linkCommand(const base::fs::Root& bin, const std::string& command,
                        const std::string& target, bool force);

// Deletes command in bin when it is a symbolic link into store_path (or to
// it, or to a file directly inside it). A missing link is nothing to do; an
// entry that is not a symbolic link is an error. current_dir is unused
// where commands are symbolic links.
base::Error removeCommand(const base::fs::Root& bin, const std::string& command,
                          const std::string& store_path, const std::string& current_dir);

// The target of the symbolic link rel beneath dir; empty and no error when
// nothing is there.
base::Result<std::string> commandTarget(const base::fs::Root& dir, const std::string& rel);

// Makes rel beneath shared a symbolic link, hard link or copy (mode) of
// target. An existing entry fails with exit code 4, "shared file already
// exists: %s (use --force to replace it)", unless force; with force a
// directory is refused ("refusing to replace directory %s with a package
// file") and anything else deleted.
base::Error linkSharedFile(const base::fs::Root& shared, const std::string& rel,
                           const std::string& target, uint32_t mode, bool force);

// Whether the package name owns command in bin: its link points into
// <shared_home>/current/<name> or into the store path of one of others.
bool commandOwned(const base::fs::Root& bin, const std::string& command,
                  const std::vector<store::Receipt>& others, const std::string& shared_home,
                  const std::string& name);

// Whether one of others owns the shared-file entry rel beneath shared: a
// symbolic link into its store path, or a regular file that is its payload
// file or has the same content.
bool sharedOwned(const base::fs::Root& shared, const std::string& rel,
                 const std::vector<store::Receipt>& others);

// Lexical: path equals dir or lies below it.
bool isWithinDir(const std::string& path, const std::string& dir);

// The text before the first "/", or the whole path.
std::string topLevelDir(std::string_view path);

// Whether the regular files open as a and b, of the given sizes, hold the
// same bytes (both read from their start).
bool sameContent(int a, int b, int64_t size_a, int64_t size_b);

}  // namespace qob::install
