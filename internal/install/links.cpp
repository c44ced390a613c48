/*
 * Makes a package version's commands and shared files reachable through links into its store
 * directory, and takes those links away again. A linking pass opens the link directory once as a
 * base::fs::Root, then for each entry checks the path against qob's own state, decides whether an
 * existing entry may be replaced (force, or ownership by another installed version) and calls the
 * single-link function. An unlinking pass reads each entry's link target and deletes the links
 * that lead into the receipt's store path. Ownership rests on lexical path tests and, for regular
 * files, on identity or bytes.
 */
#include "internal/install/links.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "core/base/fs.hpp"
#include "core/base/path.hpp"
#include "core/base/quote.hpp"
#include "core/base/unicode.hpp"
#include "internal/cliutil/coded.hpp"
#include "internal/install/services.hpp"

namespace qob::install {

namespace {

// Both the size of sameContent's buffers and the amount it tries to fill them with; a block that
// comes back shorter means the file has ended.
constexpr size_t kCompareBlock = 65536;

// what is "command" or "shared file".
base::Error AlreadyLinked(std::string_view what, const std::string& link) {
  // The conflict kind is what becomes exit code 4, and it survives the "link ..." prefix that the
  // linking passes put in front.
  return cliutil::Codedf(cliutil::Kind::kConflict,
                         "{} already exists: {} (use --force to replace it)", what, link);
}

// path with symbolic links resolved in its longest existing leading part;
// the rest is appended as written. The lexical path when nothing resolves.
// *whole tells whether all of path exists.
std::string ResolveExisting(const std::string& path, bool* whole = nullptr) {
  // Drops one trailing name at a time until realpath succeeds. If /d is a link to /mnt/d and holds
  // no x, then /d/x/y fails, /d/x fails, /d gives /mnt/d, and the result is /mnt/d/x/y.
  std::string head = base::path::Clean(path);
  std::string tail;
  if (whole != nullptr) *whole = false;
  for (;;) {
    // realpath allocates the result with malloc, so it has to be released with free, on the early
    // returns too.
    std::unique_ptr<char, decltype(&::free)> real(::realpath(head.c_str(), nullptr), &::free);
    // An empty tail means the first attempt succeeded, that is, no name had to be dropped.
    if (real && tail.empty() && whole != nullptr) *whole = true;
    if (real) return tail.empty() ? std::string(real.get()) : base::path::Join({real.get(), tail});
    const std::string parent = base::path::Dir(head);
    // Dir gives back its own argument at the top of a path, which is what ends the loop when
    // nothing resolves.
    if (parent == head) return base::path::Clean(path);
    tail = tail.empty() ? base::path::Base(head) : base::path::Join({base::path::Base(head), tail});
    head = parent;
  }
}

// The state entries of the data home that links must never touch: its
// reserved top-level names except the link areas themselves.
bool ProtectedTopLevel(std::string_view name) {
  // Both sides are lowered, so that on a file system that ignores case a differently spelled name
  // cannot reach the same entry.
  const std::string lower = base::ToLower(name);
  if (lower == "bin" || lower == "current") return false;
  for (std::string_view reserved : manifest::ReservedTopLevelNames) {
    if (lower == base::ToLower(reserved)) return true;
  }
  return false;
}

// Works on text alone, so the caller has to resolve links first. With home /d, the path /d/store/x
// is refused for its first part "store", /d/bin/x is let through, and / is refused because the
// home lies below it.
bool OwnStateLexical(const std::string& home, const std::string& path) {
  if (isWithinDir(home, path)) return true;  // the home itself or a directory above it
  if (!isWithinDir(path, home)) return false;
  base::Result<std::string> rel = base::path::Rel(home, path);
  return rel && ProtectedTopLevel(topLevelDir(*rel));
}

base::Error RefuseOwnState(const std::string& link) {
  return cliutil::Codedf(cliutil::Kind::kConflict,
                         "refusing to link {}: it holds qob's own state (the data home)", link);
}

}  // namespace

base::Result<manifest::Manifest> LoadPackageManifest(const store::Receipt& receipt) {
  return manifest::Read(receipt.StorePath + "/" + std::string(manifest::kManifestFile));
}

std::vector<std::string> EffectiveSharedDirs(const std::vector<std::string>& extra) {
  std::vector<std::string> dirs(SharedTopLevelDirs.begin(), SharedTopLevelDirs.end());
  dirs.insert(dirs.end(), extra.begin(), extra.end());
  return dirs;
}

bool sharesLinkFarm(std::string_view type) { return type == "pkg" || type == "generic"; }

base::Result<std::vector<store::Receipt>> otherVersions(const std::string& home,
                                                        const std::string& name,
                                                        const std::string& version) {
  base::Result<std::vector<store::Receipt>> all = store::ListVersions(home, name);
  if (!all) return std::unexpected(all.error());
  std::vector<store::Receipt> out;
  for (store::Receipt& r : *all) {
    // Versions are compared as plain text. The receipts are moved out of the listing, which is
    // dropped on return.
    if (r.Version != version) out.push_back(std::move(r));
  }
  return out;
}

bool OwnState(const std::string& home, const std::string& path) {
  // Builds a check for one question, so nothing it resolved is remembered for the next call.
  return OwnStateCheck(home)(path);
}

OwnStateCheck::OwnStateCheck(const std::string& home) {
  // Both homes stay empty, and the call operator then answers false for every path.
  if (home.empty()) return;
  lexical_home_ = base::path::Clean(home);
  real_home_ = ResolveExisting(lexical_home_);
}

bool OwnStateCheck::operator()(const std::string& path) {
  if (lexical_home_.empty()) return false;
  const std::string lexical_path = base::path::Clean(path);
  // The entry itself is what gets replaced, so only its parents resolve.
  const std::string dir = base::path::Dir(lexical_path);
  // Keyed by the cleaned parent as written, so two spellings through different links are resolved
  // separately.
  auto known = real_dirs_.find(dir);
  std::string real_dir;
  if (known != real_dirs_.end()) {
    real_dir = known->second;
  } else {
    bool exists = false;
    real_dir = ResolveExisting(dir, &exists);
    // A missing parent is not remembered: the linking pass may create it a moment later, and the
    // next file in it should see it resolved in full.
    if (exists) real_dirs_.emplace(dir, real_dir);
  }
  const std::string real_path = base::path::Join({real_dir, base::path::Base(lexical_path)});
  // Either side may be reached through a link, so all four pairings are tried. With alias pointing
  // to /t/data, /t/alias/pins.json matches nothing as written, but its resolved form
  // /t/data/pins.json lies in the home.
  for (const std::string* h : {&lexical_home_, &real_home_}) {
    for (const std::string* p : {&lexical_path, &real_path}) {
      if (OwnStateLexical(*h, *p)) return true;
    }
  }
  return false;
}

bool isWithinDir(const std::string& path, const std::string& dir) {
  // Rel fails for a relative path against an absolute directory, which then counts as outside.
  base::Result<std::string> rel = base::path::Rel(dir, path);
  if (!rel) return false;
  // Tests for ".." as a whole name, not as a prefix: from /a, /ab gives "../ab" and is outside,
  // while /a/..b gives "..b" and is inside.
  return !base::path::IsAbs(*rel) && *rel != ".." && !rel->starts_with("../");
}

std::string topLevelDir(std::string_view path) {
  // Without a slash, find returns npos and substr takes the whole text. A leading slash gives an
  // empty name.
  return std::string(path.substr(0, path.find('/')));
}

base::Result<base::fs::Root> OpenSharedHome(const std::string& shared_home, bool create) {
  return create ? base::fs::Root::Create(shared_home, 0755) : base::fs::Root::Open(shared_home);
}

base::Result<base::fs::Root> OpenBinDir(const std::string& bin_dir, const std::string& shared_home,
                                        bool create) {
  const std::string clean = base::path::Clean(bin_dir);
  const std::string parent_dir = base::path::Dir(clean), name = base::path::Base(clean);
  // With shared home /p, /p/bin is opened beneath /p, while /p/x/bin and /q/bin are opened
  // directly. A path that is its own parent, such as /, has nothing to be opened beneath.
  if (parent_dir == clean || parent_dir != base::path::Clean(shared_home)) {
    return create ? base::fs::Root::Create(clean, 0755) : base::fs::Root::Open(clean);
  }
  base::Result<base::fs::Root> parent = OpenSharedHome(parent_dir, create);
  if (!parent) return parent;
  if (create) {
    // Made through the opened parent, by name, and not by its full path, so that creation stays
    // beneath the shared home as the opening below does.
    if (base::Error err = parent->MkdirAll(name, 0755)) return std::unexpected(err);
  }
  return parent->OpenDir(name);
}

// Takes the commands one by one in the order check name, check own state, decide on replacement,
// link. The first failure ends the pass, and the commands linked before it stay linked.
base::Error linkEntrypointsOver(const std::string& home, const store::Receipt& receipt, bool force,
                                const std::string& bin_dir, const std::string& shared_home,
                                const std::vector<store::Receipt>& others) {
  // Returning before OpenBinDir keeps a package without commands from creating an empty bin
  // directory.
  if (receipt.Entrypoints.empty()) return {};
  base::Result<base::fs::Root> bin = OpenBinDir(bin_dir, shared_home, /*create=*/true);
  if (!bin) return bin.error();
  OwnStateCheck own_state(home);
  for (const auto& [command, entry] : receipt.Entrypoints) {
    // Runs before the name becomes part of a path. Its error is returned without the "link
    // command" prefix.
    if (base::Error err = manifest::ValidateCommandName(command)) return err;
    const std::string link = bin->PathOf(command);
    const std::string target = receipt.StorePath + "/payload/" + entry;
    // Comes before force is looked at, so force cannot override it.
    if (own_state(link)) {
      return base::Errorf("link command {}: {}", base::Quote(command), RefuseOwnState(link));
    }
    // Ownership is read from disk only when force has not already settled the matter.
    const bool replace = force || commandOwned(*bin, command, others, shared_home, receipt.Name);
    if (base::Error err = linkCommand(*bin, command, target, replace)) {
      return base::Errorf("link command {}: {}", base::Quote(command), err);
    }
  }
  return {};
}

base::Error linkEntrypoints(const std::string& home, const store::Receipt& receipt, bool force,
                            const std::string& bin_dir, const std::string& shared_home) {
  // With no other versions commandOwned answers false, so without force any existing entry is a
  // conflict, even this receipt's own link.
  return linkEntrypointsOver(home, receipt, force, bin_dir, shared_home, {});
}

base::Error unlinkEntrypoints(const store::Receipt& receipt, const std::string& bin_dir,
                              const std::string& shared_home) {
  if (receipt.Entrypoints.empty()) return {};
  base::Result<base::fs::Root> bin = OpenBinDir(bin_dir, shared_home, /*create=*/false);
  // No directory of command links holds none of the receipt's.
  if (!bin) return base::fs::IsNotExist(bin.error()) ? base::Error() : bin.error();
  const std::string current_dir = shared_home + "/current/" + receipt.Name;
  // Decides by where each link leads, not by the receipt alone: a command since relinked to
  // another version has its target outside this store path and is left in place.
  for (const auto& [command, entry] : receipt.Entrypoints) {
    // A name that could never be linked (a receipt written before names
    // were checked) has no link to take away, and must not name a path.
    if (base::Error err = manifest::ValidateCommandName(command)) {
      Warn(fmt::format("{}@{}: skipping the entry point: {}", receipt.Name, receipt.Version,
                       err.message()));
      continue;
    }
    if (base::Error err = removeCommand(*bin, command, receipt.StorePath, current_dir)) {
      return base::Errorf("unlink command {}: {}", base::Quote(command), err);
    }
  }
  return {};
}

bool commandOwned(const base::fs::Root& bin, const std::string& command,
                  const std::vector<store::Receipt>& others, const std::string& shared_home,
                  const std::string& name) {
  // Even a link into the package's current directory does not count here, so a first install
  // cannot take over what it finds.
  if (others.empty()) return false;
  base::Result<std::string> target = commandTarget(bin, command);
  // An entry that is not a link fails to read and counts as not owned; linkCommand then reports it
  // as already existing.
  if (!target || target->empty()) return false;
  if (isWithinDir(*target, shared_home + "/current/" + name)) return true;
  return std::any_of(others.begin(), others.end(),
                     [&](const store::Receipt& r) { return isWithinDir(*target, r.StorePath); });
}

base::Result<std::string> commandTarget(const base::fs::Root& dir, const std::string& rel) {
  // Yields the link text as stored, without following it, so a link whose target is gone can still
  // be attributed to its version.
  base::Result<std::optional<std::string>> text = dir.Readlink(rel);
  if (!text) return std::unexpected(text.error());
  return text->value_or("");
}

base::Error linkCommand(const base::fs::Root& bin, const std::string& command,
                        const std::string& target, bool force) {
  // Looks at the entry itself, so a dangling link counts as existing too.
  base::Result<std::optional<struct stat>> st = bin.Lstat(command);
  if (!st) return st.error();
  if (*st) {
    if (!force) return AlreadyLinked("command", bin.PathOf(command));
    // The entry itself goes, whatever it is (a link is never followed).
    if (base::Error err = bin.Remove(command)) return err;
  }
  return bin.Symlink(target, command);
}

base::Error removeCommand(const base::fs::Root& bin, const std::string& command,
                          const std::string& store_path, const std::string&) {
  base::Result<std::string> target = commandTarget(bin, command);
  if (!target) return target.error();
  if (target->empty()) return {};
  // With store path /s/1, links to /s/1 and /s/1/payload/bin/x are removed, but one to /s/10/x
  // stays, since it is "../10/x" seen from /s/1.
  if (*target == store_path || base::path::Dir(*target) == store_path ||
      isWithinDir(*target, store_path)) {
    return bin.Remove(command);
  }
  return {};
}

base::Error linkSharedFilesOver(const std::string& home, const std::string& shared_home,
                                const store::Receipt& receipt,
                                const std::vector<manifest::File>& files,
                                const std::vector<std::string>& shared_dirs, bool force,
                                const std::vector<store::Receipt>& others) {
  auto shared = [&](const manifest::File& f) {
    return std::find(shared_dirs.begin(), shared_dirs.end(), topLevelDir(f.Path)) !=
           shared_dirs.end();
  };
  // As with commands, a package that shares nothing must not cause the shared home to be created.
  if (std::none_of(files.begin(), files.end(), shared)) return {};
  base::Result<base::fs::Root> root = OpenSharedHome(shared_home, /*create=*/true);
  if (!root) return root.error();
  OwnStateCheck own_state(home);
  for (const manifest::File& f : files) {
    if (!shared(f)) continue;
    const std::string link = root->PathOf(f.Path);
    const std::string target = receipt.StorePath + "/payload/" + f.Path;
    if (own_state(link)) {
      return base::Errorf("link {}: {}", base::Quote(f.Path), RefuseOwnState(link));
    }
    // Here ownership may also come from a regular file's content, since earlier linking may have
    // fallen back to a hard link or copy.
    const bool replace = force || sharedOwned(*root, f.Path, others);
    if (base::Error err = linkSharedFile(*root, f.Path, target, f.Mode, replace)) {
      return base::Errorf("link {}: {}", base::Quote(f.Path), err);
    }
  }
  return {};
}

base::Error linkSharedFiles(const std::string& home, const std::string& shared_home,
                            const store::Receipt& receipt, const std::vector<manifest::File>& files,
                            const std::vector<std::string>& shared_dirs, bool force) {
  return linkSharedFilesOver(home, shared_home, receipt, files, shared_dirs, force, {});
}

base::Error unlinkSharedFiles(const std::string& shared_home,
                              const std::vector<manifest::File>& files,
                              const std::vector<std::string>& shared_dirs,
                              const store::Receipt& receipt) {
  base::Result<base::fs::Root> root = OpenSharedHome(shared_home, /*create=*/false);
  if (!root) return base::fs::IsNotExist(root.error()) ? base::Error() : root.error();
  for (const manifest::File& f : files) {
    const std::string top = topLevelDir(f.Path);
    if (std::find(shared_dirs.begin(), shared_dirs.end(), top) == shared_dirs.end()) continue;
    base::Result<std::string> target = commandTarget(*root, f.Path);
    // Hard links and copies are not readable as links, so they are passed over here, where
    // removeCommand would return an error.
    if (!target || target->empty()) continue;
    if (!isWithinDir(*target, receipt.StorePath)) continue;
    if (base::Error err = root->Remove(f.Path)) {
      return base::Errorf("unlink {}: {}", base::Quote(f.Path), err);
    }
  }
  return {};
}

base::Error linkSharedFile(const base::fs::Root& shared, const std::string& rel,
                           const std::string& target, uint32_t mode, bool force) {
  base::Result<std::optional<struct stat>> st = shared.Lstat(rel);
  if (!st) return st.error();
  if (*st) {
    if (!force) return AlreadyLinked("shared file", shared.PathOf(rel));
    // Reached only with force. Tested before Remove, which could otherwise delete an empty
    // directory.
    if (S_ISDIR((*st)->st_mode)) {
      return base::Errorf("refusing to replace directory {} with a package file",
                          shared.PathOf(rel));
    }
    if (base::Error err = shared.Remove(rel)) return err;
  }
  // A file at the top level has "." as its directory, and there is nothing to make.
  if (const std::string dir = base::path::Dir(rel); dir != ".") {
    if (base::Error err = shared.MkdirAll(dir, 0755)) return err;
  }
  // An error value is false on success. Any failure leads on to the hard link and then the copy,
  // and only the copy's error reaches the caller.
  if (!shared.Symlink(target, rel)) return {};
  // Where links cannot be made, a hard link, else a copy.
  base::Result<base::fs::Root> source = base::fs::Root::Open(base::path::Dir(target));
  if (source && !shared.Link(*source, base::path::Base(target), rel)) return {};
  // Keeps just the permission bits: 04755 becomes 0755, so a copy carries no set-user-ID bit.
  return shared.CopyFileIn(target, rel, static_cast<mode_t>(mode & 0777));
}

// The kind of entry picks the test: a symbolic link is judged by its target, a regular file by
// comparison with each other version's payload. Whatever cannot be read counts as not owned, so
// doubt ends in a conflict and not in a replacement.
bool sharedOwned(const base::fs::Root& shared, const std::string& rel,
                 const std::vector<store::Receipt>& others) {
  if (others.empty()) return false;
  base::Result<std::optional<struct stat>> st = shared.Lstat(rel);
  if (!st || !*st) return false;
  if (S_ISLNK((*st)->st_mode)) {
    base::Result<std::string> target = commandTarget(shared, rel);
    if (!target) return false;
    return std::any_of(others.begin(), others.end(),
                       [&](const store::Receipt& r) { return isWithinDir(*target, r.StorePath); });
  }
  if (!S_ISREG((*st)->st_mode)) return false;
  // Opened once and compared with several versions, which is why sameContent rewinds its
  // descriptors.
  base::Result<base::fs::UniqueFd> mine = shared.OpenFile(rel, O_RDONLY);
  if (!mine) return false;
  const std::string payload_rel = "payload/" + rel;
  for (const store::Receipt& r : others) {
    base::Result<base::fs::Root> store_dir = base::fs::Root::Open(r.StorePath);
    // A version whose store directory or payload file cannot be opened is passed over, and the
    // next may still match.
    if (!store_dir) continue;
    // The payload may hold links that stay inside its store directory.
    base::Result<base::fs::UniqueFd> theirs =
        store_dir->OpenFile(payload_rel, O_RDONLY, 0, base::fs::Root::Links::kBeneath);
    if (!theirs) continue;
    struct stat other;
    if (::fstat(theirs->get(), &other) != 0) continue;
    // A hard link shares both numbers with the payload file; an inode number alone is unique only
    // within one device.
    if (other.st_dev == (*st)->st_dev && other.st_ino == (*st)->st_ino) return true;
    // Recognises the copy fallback. A file the user wrote with the same bytes counts as owned as
    // well.
    if (S_ISREG(other.st_mode) &&
        sameContent(mine->get(), theirs->get(), (*st)->st_size, other.st_size)) {
      return true;
    }
  }
  return false;
}

bool sameContent(int a, int b, int64_t size_a, int64_t size_b) {
  // Settles most differences without reading; equal sizes prove nothing yet.
  if (size_a != size_b) return false;
  // Compared from the start, whoever read the descriptors before.
  if (::lseek(a, 0, SEEK_SET) != 0 || ::lseek(b, 0, SEEK_SET) != 0) return false;
  // Fills buf from fd unless the file ends first; -1 on a read error.
  auto fill = [](int fd, char* buf) -> ssize_t {
    size_t got = 0;
    // read may return less than asked for before the end of the file, so it is repeated until the
    // block is full. Otherwise two equal files could yield blocks of different lengths.
    while (got < kCompareBlock) {
      ssize_t n = ::read(fd, buf + got, kCompareBlock - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
  };
  std::vector<char> ba(kCompareBlock), bb(kCompareBlock);
  for (;;) {
    const ssize_t na = fill(a, ba.data());
    const ssize_t nb = fill(b, bb.data());
    // A read error counts as a difference, which makes sharedOwned deny ownership and keeps the
    // file.
    if (na < 0 || nb < 0 || na != nb) return false;
    if (!std::equal(ba.begin(), ba.begin() + na, bb.begin())) return false;
    // When the size is an exact multiple of the block, one more round reads nothing from either
    // file and ends here; two empty files end here in the first round.
    if (static_cast<size_t>(na) < kCompareBlock) return true;  // both ended here
  }
}

}  // namespace qob::install
