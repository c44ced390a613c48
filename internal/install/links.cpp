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
#include "internal/install/state_file.hpp"

namespace qob::install {

namespace {

constexpr size_t kCompareBlock = 65536;

// what is "command" or "shared file".
base::Error AlreadyLinked(std::string_view what, const std::string& link) {
  return cliutil::Codedf(cliutil::ExitConflict, "{} already exists: {} (use --force to replace it)",
                         what, link);
}

// lstat of path: true when something is there, false when nothing is;
// other failures are returned.
base::Result<bool> Lstat(const std::string& path, struct stat* st) {
  if (::lstat(path.c_str(), st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return std::unexpected(base::fs::MakePathError("lstat", path, errno));
}

// path with symbolic links resolved in its longest existing leading part;
// the rest is appended as written. The lexical path when nothing resolves.
// *whole tells whether all of path exists.
std::string ResolveExisting(const std::string& path, bool* whole = nullptr) {
  std::string head = base::path::Clean(path);
  std::string tail;
  if (whole != nullptr) *whole = false;
  for (;;) {
    std::unique_ptr<char, decltype(&::free)> real(::realpath(head.c_str(), nullptr), &::free);
    if (real && tail.empty() && whole != nullptr) *whole = true;
    if (real) return tail.empty() ? std::string(real.get()) : base::path::Join({real.get(), tail});
    const std::string parent = base::path::Dir(head);
    if (parent == head) return base::path::Clean(path);
    tail = tail.empty() ? base::path::Base(head) : base::path::Join({base::path::Base(head), tail});
    head = parent;
  }
}

// The state entries of the data home that links must never touch: its
// reserved top-level names except the link areas themselves.
bool ProtectedTopLevel(std::string_view name) {
  const std::string lower = base::ToLower(name);
  if (lower == "bin" || lower == "current") return false;
  for (std::string_view reserved : manifest::ReservedTopLevelNames) {
    if (lower == base::ToLower(reserved)) return true;
  }
  return false;
}

bool OwnStateLexical(const std::string& home, const std::string& path) {
  if (isWithinDir(home, path)) return true;  // the home itself or a directory above it
  if (!isWithinDir(path, home)) return false;
  base::Result<std::string> rel = base::path::Rel(home, path);
  return rel && ProtectedTopLevel(topLevelDir(*rel));
}

base::Error RefuseOwnState(const std::string& link) {
  return cliutil::Codedf(cliutil::ExitConflict,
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
    if (r.Version != version) out.push_back(std::move(r));
  }
  return out;
}

bool OwnState(const std::string& home, const std::string& path) {
  return OwnStateCheck(home)(path);
}

OwnStateCheck::OwnStateCheck(const std::string& home) {
  if (home.empty()) return;
  lexical_home_ = base::path::Clean(home);
  real_home_ = ResolveExisting(lexical_home_);
}

bool OwnStateCheck::operator()(const std::string& path) {
  if (lexical_home_.empty()) return false;
  const std::string lexical_path = base::path::Clean(path);
  // The entry itself is what gets replaced, so only its parents resolve.
  const std::string dir = base::path::Dir(lexical_path);
  auto known = real_dirs_.find(dir);
  std::string real_dir;
  if (known != real_dirs_.end()) {
    real_dir = known->second;
  } else {
    bool exists = false;
    real_dir = ResolveExisting(dir, &exists);
    if (exists) real_dirs_.emplace(dir, real_dir);
  }
  const std::string real_path = base::path::Join({real_dir, base::path::Base(lexical_path)});
  for (const std::string* h : {&lexical_home_, &real_home_}) {
    for (const std::string* p : {&lexical_path, &real_path}) {
      if (OwnStateLexical(*h, *p)) return true;
    }
  }
  return false;
}

bool isWithinDir(const std::string& path, const std::string& dir) {
  base::Result<std::string> rel = base::path::Rel(dir, path);
  if (!rel) return false;
  return !base::path::IsAbs(*rel) && *rel != ".." && !rel->starts_with("../");
}

std::string topLevelDir(std::string_view path) {
  return std::string(path.substr(0, path.find('/')));
}

base::Error linkEntrypointsOver(const std::string& home, const store::Receipt& receipt, bool force,
                                const std::string& bin_dir, const std::string& shared_home,
                                const std::vector<store::Receipt>& others) {
  if (receipt.Entrypoints.empty()) return {};
  if (base::Error err = base::fs::MkdirAll(bin_dir, 0755)) return err;
  OwnStateCheck own_state(home);
  for (const auto& [command, entry] : receipt.Entrypoints) {
    if (base::Error err = manifest::ValidateCommandName(command)) return err;
    const std::string link = bin_dir + "/" + command;
    const std::string target = receipt.StorePath + "/payload/" + entry;
    if (own_state(link)) {
      return base::Errorf("link command {}: {}", base::Quote(command), RefuseOwnState(link));
    }
    const bool replace = force || commandOwned(link, others, shared_home, receipt.Name);
    if (base::Error err = linkCommand(link, target, replace)) {
      return base::Errorf("link command {}: {}", base::Quote(command), err);
    }
  }
  return {};
}

base::Error linkEntrypoints(const std::string& home, const store::Receipt& receipt, bool force,
                            const std::string& bin_dir, const std::string& shared_home) {
  return linkEntrypointsOver(home, receipt, force, bin_dir, shared_home, {});
}

base::Error unlinkEntrypoints(const store::Receipt& receipt, const std::string& bin_dir,
                              const std::string& shared_home) {
  const std::string current_dir = shared_home + "/current/" + receipt.Name;
  for (const auto& [command, entry] : receipt.Entrypoints) {
    // A name that could never be linked (a receipt written before names
    // were checked) has no link to take away, and must not name a path.
    if (base::Error err = manifest::ValidateCommandName(command)) {
      Warn(fmt::format("{}@{}: skipping the entry point: {}", receipt.Name, receipt.Version,
                       err.message()));
      continue;
    }
    if (base::Error err = removeCommand(bin_dir + "/" + command, receipt.StorePath, current_dir)) {
      return base::Errorf("unlink command {}: {}", base::Quote(command), err);
    }
  }
  return {};
}

bool commandOwned(const std::string& link, const std::vector<store::Receipt>& others,
                  const std::string& shared_home, const std::string& name) {
  if (others.empty()) return false;
  base::Result<std::string> target = commandTarget(link);
  if (!target || target->empty()) return false;
  if (isWithinDir(*target, shared_home + "/current/" + name)) return true;
  return std::any_of(others.begin(), others.end(),
                     [&](const store::Receipt& r) { return isWithinDir(*target, r.StorePath); });
}

base::Result<std::string> commandTarget(const std::string& link) {
  std::string buf(4096, '\0');
  for (;;) {
    ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == ENOENT) return std::string();
      return std::unexpected(base::fs::MakePathError("readlink", link, errno));
    }
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

base::Error linkCommand(const std::string& link, const std::string& target, bool force) {
  struct stat st;
  base::Result<bool> exists = Lstat(link, &st);
  if (!exists) return exists.error();
  if (*exists) {
    if (!force) return AlreadyLinked("command", link);
    if (base::Error err = internal::RemoveEntry(link)) return err;
  }
  if (::symlink(target.c_str(), link.c_str()) != 0) {
    return base::fs::MakeLinkError("symlink", target, link, errno);
  }
  return {};
}

base::Error removeCommand(const std::string& link, const std::string& store_path,
                          const std::string&) {
  base::Result<std::string> target = commandTarget(link);
  if (!target) return target.error();
  if (target->empty()) return {};
  if (*target == store_path || base::path::Dir(*target) == store_path ||
      isWithinDir(*target, store_path)) {
    if (base::Error err = internal::RemoveEntry(link); err && !base::fs::IsNotExist(err)) {
      return err;
    }
  }
  return {};
}

base::Error linkSharedFilesOver(const std::string& home, const std::string& shared_home,
                                const store::Receipt& receipt,
                                const std::vector<manifest::File>& files,
                                const std::vector<std::string>& shared_dirs, bool force,
                                const std::vector<store::Receipt>& others) {
  OwnStateCheck own_state(home);
  for (const manifest::File& f : files) {
    const std::string top = topLevelDir(f.Path);
    if (std::find(shared_dirs.begin(), shared_dirs.end(), top) == shared_dirs.end()) continue;
    const std::string link = shared_home + "/" + f.Path;
    const std::string target = receipt.StorePath + "/payload/" + f.Path;
    if (own_state(link)) {
      return base::Errorf("link {}: {}", base::Quote(f.Path), RefuseOwnState(link));
    }
    const bool replace = force || sharedOwned(link, f.Path, others);
    if (base::Error err = linkSharedFile(link, target, f.Mode, replace)) {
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
  for (const manifest::File& f : files) {
    const std::string top = topLevelDir(f.Path);
    if (std::find(shared_dirs.begin(), shared_dirs.end(), top) == shared_dirs.end()) continue;
    const std::string link = shared_home + "/" + f.Path;
    base::Result<std::string> target = commandTarget(link);
    if (!target || target->empty()) continue;
    if (!isWithinDir(*target, receipt.StorePath)) continue;
    if (base::Error err = internal::RemoveEntry(link); err && !base::fs::IsNotExist(err)) {
      return base::Errorf("unlink {}: {}", base::Quote(f.Path), err);
    }
  }
  return {};
}

base::Error linkSharedFile(const std::string& link, const std::string& target, uint32_t mode,
                           bool force) {
  struct stat st;
  base::Result<bool> exists = Lstat(link, &st);
  if (!exists) return exists.error();
  if (*exists) {
    if (!force) return AlreadyLinked("shared file", link);
    if (S_ISDIR(st.st_mode)) {
      return base::Errorf("refusing to replace directory {} with a package file", link);
    }
    if (base::Error err = internal::RemoveEntry(link)) return err;
  }
  if (base::Error err = base::fs::MkdirAll(base::path::Dir(link), 0755)) return err;
  if (::symlink(target.c_str(), link.c_str()) == 0) return {};
  if (::link(target.c_str(), link.c_str()) == 0) return {};
  return copyFile(target, link, mode);
}

bool sharedOwned(const std::string& link, const std::string& rel,
                 const std::vector<store::Receipt>& others) {
  if (others.empty()) return false;
  struct stat st;
  if (::lstat(link.c_str(), &st) != 0) return false;
  if (S_ISLNK(st.st_mode)) {
    base::Result<std::string> target = commandTarget(link);
    if (!target) return false;
    return std::any_of(others.begin(), others.end(),
                       [&](const store::Receipt& r) { return isWithinDir(*target, r.StorePath); });
  }
  if (!S_ISREG(st.st_mode)) return false;
  for (const store::Receipt& r : others) {
    const std::string theirs = r.StorePath + "/payload/" + rel;
    struct stat other;
    if (::stat(theirs.c_str(), &other) != 0) continue;
    if (other.st_dev == st.st_dev && other.st_ino == st.st_ino) return true;
    if (S_ISREG(other.st_mode) && sameContent(link, theirs, st.st_size, other.st_size)) {
      return true;
    }
  }
  return false;
}

bool sameContent(const std::string& a, const std::string& b, int64_t size_a, int64_t size_b) {
  if (size_a != size_b) return false;
  base::Result<base::fs::UniqueFd> fa = base::fs::Open(a, O_RDONLY);
  if (!fa) return false;
  base::Result<base::fs::UniqueFd> fb = base::fs::Open(b, O_RDONLY);
  if (!fb) return false;
  // Fills buf from fd unless the file ends first; -1 on a read error.
  auto fill = [](int fd, char* buf) -> ssize_t {
    size_t got = 0;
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
    const ssize_t na = fill(fa->get(), ba.data());
    const ssize_t nb = fill(fb->get(), bb.data());
    if (na < 0 || nb < 0 || na != nb) return false;
    if (!std::equal(ba.begin(), ba.begin() + na, bb.begin())) return false;
    if (static_cast<size_t>(na) < kCompareBlock) return true;  // both ended here
  }
}

base::Error copyFile(const std::string& source, const std::string& dest, uint32_t mode) {
  if (base::Error err = base::fs::MkdirAll(base::path::Dir(dest), 0755)) return err;
  base::Result<base::fs::UniqueFd> in = base::fs::Open(source, O_RDONLY);
  if (!in) return in.error();
  base::Result<base::fs::UniqueFd> out =
      base::fs::Open(dest, O_WRONLY | O_CREAT | O_TRUNC, static_cast<mode_t>(mode & 0777));
  if (!out) return out.error();
  base::Error err;
  std::vector<char> buf(kCompareBlock);
  for (;;) {
    ssize_t n = ::read(in->get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = base::fs::MakePathError("read", source, errno);
      break;
    }
    if (n == 0) break;
    if ((err = base::fs::WriteAll(out->get(), std::string_view(buf.data(), n), dest))) break;
  }
  base::Error closed = out->Close(dest);
  return err ? err : closed;
}

}  // namespace qob::install
