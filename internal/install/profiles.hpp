#pragma once

// Profiles: which installed version of each package is active. A profile
// holds one pointer file per package, <home>/profiles/<profile>/<name>.json
// ({"version": ...}). The default profile always exists, links its
// packages into the store's managed bin directory and the data home, and is
// the only profile pins hold. Any other profile is a bare set of pointers
// (which keep versions from being pruned) until it is given a root,
// <home>/profiles/<profile>.json ({"root": ...}); from then on it links
// into <root>/bin and <root>.
//
// The empty profile name stands for default. Pointer and configuration
// files are replaced by one rename; writers run under the caller's store
// lock.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "internal/manifest/manifest.hpp"
#include "internal/store/receipt.hpp"

namespace qob::install {

inline constexpr const char* kDefaultProfile = "default";

// Writes the pointer of name in profile.
base::Error SetActiveVersion(const std::string& home, const std::string& profile,
                             const std::string& name, const std::string& version);

// The active version of name in profile; empty, without an error, when the
// profile has no pointer for it or its pointer names a version that has no
// receipt (a removed version is never active). Every reader of active
// versions goes through it.
base::Result<std::string> ActiveVersion(const std::string& home, const std::string& profile,
                                        const std::string& name);

// Profile directory name to the active version of name in it, for every
// profile directory that has a pointer for name.
base::Result<std::map<std::string, std::string>> ActiveVersionsByProfile(const std::string& home,
                                                                         const std::string& name);

// Makes an installed version active in profile and, for linked types,
// relinks it there (linkVersion without force: what any version of the
// package owns is replaced, another package's files never are, exit code
// 4). Exit code 3 "%s@%s is not installed"; the pin check holds the
// default profile. An install into profile that was cut before its version
// became active (this version's or another's, store/activation.hpp) is
// settled by it. A failure puts back the pointer and the links as they
// were and leaves no record (unless one was there before).
base::Error Use(const std::string& home, const std::string& name, const std::string& version,
                const std::string& profile);

// Links an installed version into profile without changing its pointer and
// returns the profile's shared home (linkVersion, so running it again
// finishes a run cut short). Exit code 3 for a version that is not
// installed, 2 for a type without links or a profile without a root.
base::Result<std::string> Link(const std::string& home, const std::string& name,
                               const std::string& version, const std::string& profile, bool force);

// Checks the name of a configurable profile (exit code 2): not empty, not
// default, not "." or "..", no "/" or "\".
base::Error ValidateProfileName(const std::string& name);

// Records root, made absolute against the working directory, as profile's
// root (the directory itself is not created or looked at).
base::Error SetProfileRoot(const std::string& home, const std::string& profile,
                           const std::string& root);

// The configured root of profile; nullopt when it has none (always for
// default).
base::Result<std::optional<std::string>> GetProfileRoot(const std::string& home,
                                                        const std::string& profile);

// Deletes profile's configuration file; a missing one is no error.
base::Error RemoveProfileConfig(const std::string& home, const std::string& profile);

// default and every profile that has a directory or a configuration file,
// each once, sorted. Names beginning with "." (temporary files of a write
// cut short) are never profiles.
base::Result<std::vector<std::string>> ListProfiles(const std::string& home);

// Where a profile links.
struct LinkTargets {
  std::string BinDir{};
  std::string SharedHome{};
  bool Links = false;  // false for a non-default profile without a root
};

// The link targets of profile: for default the store's bin directory and
// the data home, for a profile with a root <root>/bin and <root>.
base::Result<LinkTargets> profileLinkTargets(const std::string& home, const std::string& profile);

// Links receipt, whose manifest is m, into targets (which link): its
// commands, then its shared files. What any installed version of its
// package owns at a link path is replaced (its own links too, so that a
// run cut short is finished by the next); anything else only with force.
// Stops at the first error and leaves the links made so far.
base::Error linkVersion(const std::string& home, const store::Receipt& receipt,
                        const manifest::Manifest& m, const LinkTargets& targets, bool force);

// The links of receipt (whose manifest is m) that are not in place in
// targets, by link path: a command whose link is not the one into the
// version's entry point, a shared file whose path holds neither a link into
// the version nor its file or a copy of it. Missing: nothing stands there,
// or another version of the package left its link; Held: anything else
// does, which only link --force replaces.
struct LinkGaps {
  std::vector<std::string> Missing{};
  std::vector<std::string> Held{};
};
LinkGaps linkGaps(const std::string& home, const store::Receipt& receipt,
                  const manifest::Manifest& m, const LinkTargets& targets);

// Puts profile's links back as they were before a run that linked
// receipt (whose manifest is m) and failed: the symbolic links into its
// store path go (anything else at its link paths is not its), and the
// version active in profile is linked again (relinkActive).
base::Error unlinkVersion(const std::string& home, const std::string& profile,
                          const store::Receipt& receipt, const manifest::Manifest& m);

// Links the version of name active in profile again where its link is
// missing or held by a version of the package (linkVersion without force),
// so that links another version took or lost come back; what another
// package holds is left alone. Nothing when no version is active there or
// the profile or type links nothing.
base::Error relinkActive(const std::string& home, const std::string& profile,
                         const std::string& name);

// The pointer file of name in profile; refuses a profile or package name
// that cannot be a path.
base::Result<std::string> profilePath(const std::string& home, const std::string& profile,
                                      const std::string& name);

// Refuses, with exit code 4, a pointer of name in profile that cannot be
// written because the names of two packages collide there: the pointer's
// path is a directory (holding the pointers of names that continue it, as
// "a/b.json/c" does for "a/b"), or one of its parent directories is the
// pointer of another package. Nothing is changed.
base::Error checkPointerPath(const std::string& home, const std::string& profile,
                             const std::string& name);

// The version that name's pointer in profile names, whether installed or
// not; empty when there is no pointer.
base::Result<std::string> PointedVersion(const std::string& home, const std::string& profile,
                                         const std::string& name);

// Deletes the pointer of name in every profile whose pointer names
// version, so that no profile names a version once it is removed.
base::Error DropPointersTo(const std::string& home, const std::string& name,
                           const std::string& version);

// <home>/profiles/<profile>.json.
std::string profileConfigPath(const std::string& home, const std::string& profile);

}  // namespace qob::install
