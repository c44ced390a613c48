/*
 * Turns the declared inputs of an image step into files on the host, giving each a digest and a
 * byte count. stageInputs takes the inputs in order and hands each to stageSource, stageURL or
 * stageOCI, stopping at the first failure. A source directory is copied by SourceWalk, whose Dir
 * and Entry call each other down the tree while adding lines to one running listing hash; the
 * digest of that listing stands for the tree. A download is checked against its pin and linked
 * from a cache, and a pulled package is linked from its payload once the trust policy has admitted
 * it. Those two kinds take the pin or the package digest instead of hashing a listing.
 */
#include "internal/image/step_inputs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <span>

#include "core/base/fs.hpp"
#include "core/base/hash.hpp"
#include "core/base/held_dir.hpp"
#include "core/base/http.hpp"
#include "core/base/path.hpp"
#include "core/base/root.hpp"
#include "internal/image/step_cache.hpp"
#include "internal/install/services.hpp"
#include "internal/store/home.hpp"

namespace qob::image {
namespace {

namespace fs = base::fs;
using base::fs::Root;
using base::fs::UniqueFd;

// Size of the read buffer in copyRootFile. Files are hashed and written chunk by chunk, so memory
// use does not grow with the size of a file.
constexpr size_t kInputChunk = 128 * 1024;

// Empty segments are kept: "a//b" gives "a", "", "b", and an empty text gives one empty segment,
// so the result has at least one element. For the last segment slash is npos, and substr cuts the
// oversized count down to the end of the text.
std::vector<std::string> SplitSlash(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t slash = text.find('/', start);
    out.emplace_back(text.substr(start, slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

// The sorted entry names of the open directory dirfd.
base::Result<std::vector<std::string>> ListNames(const Root& root, int dirfd,
                                                 const std::string& rel) {
  // closedir also closes the descriptor handed to fdopendir, so the stream gets a duplicate and
  // the caller can go on using dirfd for fstatat. Both share one read position: a second listing
  // through the same dirfd would start where this one stopped.
  const int dup = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  DIR* d = dup < 0 ? nullptr : ::fdopendir(dup);
  if (d == nullptr) {
    // Saved first, because close may overwrite errno.
    const int e = errno;
    if (dup >= 0) ::close(dup);
    return std::unexpected(root.ErrorOf("open", rel, e));
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error; errno tells them apart only if it was
  // zero before the call. It is cleared again after each entry because storing the name may set
  // it.
  errno = 0;
  while (dirent* ent = ::readdir(d)) {
    const std::string_view n = ent->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  // Taken before closedir, which may change errno.
  const int e = errno;
  ::closedir(d);
  if (e != 0) return std::unexpected(root.ErrorOf("readdirent", rel, e));
  // The file system returns names in no fixed order. Sorting makes the listing, and with it the
  // digest, the same for equal trees.
  std::sort(names.begin(), names.end());
  return names;
}

// The target text of the link name in the directory dirfd (AT_FDCWD for a
// path), or the errno of reading it.
std::expected<std::string, int> ReadLinkAt(int dirfd, const std::string& name) {
  // readlinkat writes no terminating NUL and returns the length, so the buffer is cut to that
  // count afterwards.
  std::string target(PATH_MAX, '\0');
  const ssize_t n = ::readlinkat(dirfd, name.c_str(), target.data(), target.size());
  if (n < 0) return std::unexpected(errno);
  target.resize(static_cast<size_t>(n));
  return target;
}

// Octal without a leading zero, as the listing needs it: 0640 gives "640". The mask drops the file
// type and the setuid, setgid and sticky bits, so a change in those leaves the digest alone.
std::string Perm(mode_t mode) { return fmt::format("{:o}", mode & 0777); }

// Copies the open file src (read through the root) to dst beneath into
// with perm plus owner read, adds its "f" line to the listing and returns
// the bytes copied.
base::Result<int64_t> copyRootFile(const Root& root, int src, mode_t perm, const Root& into,
                                   const std::string& dst_rel, base::Hasher& listing,
                                   const std::string& rel) {
  // Hashes the very bytes that are written, in the same pass, so the digest describes the copy
  // even if the source changes while it is read.
  base::Hasher content;
  int64_t bytes = 0;
  const std::string dst = into.PathOf(dst_rel);
  const std::string dir = base::path::Dir(dst_rel);
  // "." means the file goes directly into the root of into, where no parent has to be made.
  base::Error err = dir == "." ? base::Error() : into.MkdirAll(dir, 0755);
  if (!err) {
    base::Result<UniqueFd> out =
        into.OpenFile(dst_rel, O_WRONLY | O_CREAT | O_TRUNC, (perm & 0777) | 0400);
    if (!out) {
      err = out.error();
    } else {
      std::string buf(kInputChunk, '\0');
      for (;;) {
        const ssize_t n = ::read(src, buf.data(), buf.size());
        // A signal interrupted the read before any data arrived; the same read is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          err = root.ErrorOf("read", rel, errno);
          break;
        }
        if (n == 0) break;
        const std::string_view chunk(buf.data(), static_cast<size_t>(n));
        content.Update(chunk);
        if ((err = fs::WriteAll(out->get(), chunk, dst))) break;
        // Counted after the write succeeded, from the data read and not from the size in the
        // file's stat.
        bytes += n;
      }
      // Closed explicitly because a write error may surface only here. An earlier read or write
      // error is kept, since it is the cause.
      base::Error close_err = out->Close(dst);
      if (!err) err = close_err;
    }
  }
  // Records the source's own mode, not the staged one with owner read added: a source of mode 0040
  // is listed as "40" and staged as 0440. The line is added after a failure too, which has no
  // effect because the callers then return the error and drop the listing.
  listing.Update(fmt::format("f {} {} {}\n", rel, Perm(perm), content.FinishHex()));
  if (err) return std::unexpected(err);
  return bytes;
}

// Finishes the hash, so it is called after the last line has gone into the listing.
std::string digestOf(base::Hasher& h) { return "sha256:" + h.FinishHex(); }

// Stages a source directory below the open directory fd into dst beneath
// into.
class SourceWalk {
 public:
  // root, into and listing are kept as references and must outlive the walk. The caller reads the
  // digest from listing itself once Dir has returned without an error.
  SourceWalk(const Root& root, std::string source, patterns ps, const Root& into, std::string dst,
             base::Hasher& listing)
      : root_(root),
        source_(std::move(source)),
        ps_(std::move(ps)),
        into_(into),
        dst_(std::move(dst)),
        listing_(listing) {}

  // Walks the directory fd whose path below the source is rel ("." for the
  // source itself).
  base::Error Dir(int fd, const std::string& rel, mode_t perm) {
    // A directory's line comes before those of its entries, and names are sorted within one
    // directory, not as whole paths. With a directory "a" and a file "a.txt", "a/x" is therefore
    // listed before "a.txt", although '.' sorts before '/'. Changing this order changes the
    // digests of existing sources.
    listing_.Update(fmt::format("d {} {}\n", rel, Perm(perm)));
    const std::string dst = rel == "." ? dst_ : base::path::Join({dst_, rel});
    // Owner access is added so that the entries can be created inside. A source directory of mode
    // 0555 is staged as 0755 but listed as "555".
    if (base::Error err = into_.MkdirAll(dst, (perm & 0777) | 0700)) return err;
    const std::string from_root = base::path::Join({source_, rel});
    base::Result<std::vector<std::string>> names = ListNames(root_, fd, from_root);
    if (!names) return names.error();
    for (const std::string& name : *names) {
      const std::string child = rel == "." ? name : rel + "/" + name;
      const std::string child_from_root = base::path::Join({source_, child});
      struct stat st {};
      // A link is examined itself, not its target, so Entry sees S_ISLNK and a dangling link is no
      // error.
      if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return root_.ErrorOf("lstat", child_from_root, errno);
      }
      const bool is_dir = S_ISDIR(st.st_mode);
      // A directory skipped here is never entered, so a later "!" pattern cannot bring back
      // something inside it: with "logs/" and "!keep.log", logs/keep.log stays out. Skipped
      // entries add nothing to the listing, so changes in them do not alter the digest.
      if (alwaysExcluded(child_from_root, child) || excluded(ps_, child, is_dir)) continue;
      if (base::Error err = Entry(fd, name, child, child_from_root, st)) return err;
    }
    return {};
  }

  // The full total once Dir has returned without an error; directories and links add nothing to
  // it.
  int64_t bytes() const { return bytes_; }

 private:
  // Stages one entry by its type. Subdirectories go back to Dir while their descriptor is held, so
  // a walk keeps one directory open for each level it has descended.
  base::Error Entry(int dirfd, const std::string& name, const std::string& rel,
                    const std::string& from_root, const struct stat& st) {
    const std::string dst = base::path::Join({dst_, rel});
    // Opened again beneath the recipe directory: an entry swapped since it
    // was listed can lead nowhere outside it.
    if (S_ISDIR(st.st_mode)) {
      base::Result<UniqueFd> sub =
          root_.OpenFile(from_root, O_RDONLY | O_DIRECTORY, 0, Root::Links::kBeneath);
      if (!sub) return sub.error();
      return Dir(sub->get(), rel, st.st_mode);
    }
    if (S_ISLNK(st.st_mode)) {
      // The target is copied as text and not resolved. It may dangle or point outside the source;
      // the listing records the text, so a new target changes the digest.
      std::expected<std::string, int> target = ReadLinkAt(dirfd, name);
      if (!target) return root_.ErrorOf("readlink", from_root, target.error());
      listing_.Update(fmt::format("l {} {}\n", rel, *target));
      return into_.Symlink(*target, dst);
    }
    if (S_ISREG(st.st_mode)) {
      base::Result<UniqueFd> src = root_.OpenFile(from_root, O_RDONLY, 0, Root::Links::kBeneath);
      if (!src) return src.error();
      base::Result<int64_t> n =
          copyRootFile(root_, src->get(), st.st_mode, into_, dst, listing_, rel);
      if (!n) return n.error();
      bytes_ += *n;
    }
    return {};  // devices, pipes and sockets are passed over
  }

  const Root& root_;
  std::string source_;     // the cleaned source path below the recipe directory
  patterns ps_;            // its exclude patterns
  const Root& into_;       // the directory that holds the staged source
  std::string dst_;        // where the source is staged, below into_
  base::Hasher& listing_;  // the hash of the source listing
  int64_t bytes_ = 0;      // bytes of the copied regular files
};

}  // namespace

// The order of the steps matters. "!" goes first, then trailing slashes, so that the slash of
// "node_modules/" does not count as an anchor; a leading slash is removed only after it has been
// counted. "/build/" becomes dirOnly with the segments {"build"}, while "*.log" becomes {"**",
// "*.log"}.
patterns parsePatterns(const std::vector<std::string>& texts) {
  patterns out;
  for (std::string_view text : texts) {
    pattern p;
    if (text.starts_with('!')) {
      p.neg = true;
      text.remove_prefix(1);
    }
    if (text.ends_with('/')) {
      while (text.ends_with('/')) text.remove_suffix(1);
      p.dirOnly = true;
    }
    const bool anchored = text.find('/') != std::string_view::npos;
    if (text.starts_with('/')) text.remove_prefix(1);
    p.segs = SplitSlash(text);
    if (!anchored) p.segs.insert(p.segs.begin(), "**");
    out.push_back(std::move(p));
  }
  return out;
}

bool matchSegs(const std::vector<std::string>& pattern, const std::vector<std::string>& path) {
  std::span<const std::string> pat(pattern), segs(path);
  // A lambda has no name for itself inside its body, so it receives itself as the argument self.
  auto match = [](auto& self, std::span<const std::string> pat,
                  std::span<const std::string> segs) -> bool {
    if (pat.empty()) return segs.empty();
    if (pat.front() == "**") {
      // The bound is inclusive so that "**" can take all remaining segments, as a trailing "**"
      // needs.
      for (size_t drop = 0; drop <= segs.size(); ++drop) {
        if (self(self, pat.subspan(1), segs.subspan(drop))) return true;
      }
      return false;
    }
    if (segs.empty()) return false;
    base::Result<bool> m = base::path::Match(pat.front(), segs.front());
    // A malformed glob such as "[unclosed" makes Match return an error, which counts as no match
    // and is not reported.
    return m && *m && self(self, pat.subspan(1), segs.subspan(1));
  };
  return match(match, pat, segs);
}

bool excluded(const patterns& ps, std::string_view rel, bool isDir) {
  const std::vector<std::string> segs = SplitSlash(rel);
  bool out = false;
  for (const pattern& p : ps) {
    // No early return: a later match overrides an earlier one. For keep.log, "*.log" sets out to
    // true and a following "!keep.log" sets it back to false; in the reverse order it ends up
    // true.
    if ((!p.dirOnly || isDir) && matchSegs(p.segs, segs)) out = !p.neg;
  }
  return out;
}

// ".git" is looked for below the source and "dist" from the recipe directory, so a source that
// names dist itself is staged: its entries have paths such as "dist/out". The walk asks this
// before the patterns, so "!dist" has no effect on it.
bool alwaysExcluded(std::string_view fromRecipe, std::string_view rel) {
  for (const std::string& seg : SplitSlash(rel)) {
    if (seg == ".git") return true;
  }
  return fromRecipe == "dist";
}

base::Result<Staged> stageSource(const std::string& recipe_dir, const std::string& source,
                                 const std::vector<std::string>& exclude, const std::string& dst) {
  // Every path is resolved beneath the recipe directory at open time, so
  // neither a ".." nor a link (absolute, or relative and climbing out) can
  // lead outside, however the tree changes meanwhile.
  base::Result<Root> root = Root::Open(recipe_dir, "the recipe directory");
  if (!root) return std::unexpected(root.error());
  // Cleaned as text, before any file is touched: "./x/../a.txt" becomes "a.txt" even when there is
  // no x.
  const std::string clean = base::path::Clean(source);
  // Opened as a directory when it is one, else for reading; either way
  // resolved beneath the root.
  base::Result<UniqueFd> fd =
      root->OpenFile(clean, O_RDONLY | O_NONBLOCK, 0, Root::Links::kBeneath);
  if (!fd) return std::unexpected(fd.error());
  struct stat st {};
  // Asks the open descriptor, so type and mode belong to the object that will be read, even if the
  // path is replaced meanwhile.
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(root->ErrorOf("stat", clean, errno));
  // dst's directory is the build's own; the input is made by name in it.
  base::Result<InDir> out = openDirOf(dst, /*create=*/true);
  if (!out) return std::unexpected(out.error());
  base::Hasher listing;
  // The exclude patterns take effect in this branch; a source that is a single file is staged
  // whatever they say.
  if (S_ISDIR(st.st_mode)) {
    SourceWalk walk(*root, clean, parsePatterns(exclude), out->dir, out->name, listing);
    if (base::Error err = walk.Dir(fd->get(), ".", st.st_mode)) return std::unexpected(err);
    return Staged{digestOf(listing), walk.bytes()};
  }
  // A pipe gets this far because O_NONBLOCK lets its open return without waiting for a writer. It
  // is refused here, whereas the same pipe found inside a source directory is passed over.
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(root->ErrorOf("open", clean, EINVAL));
  }
  // Reads block again from here on.
  ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) & ~O_NONBLOCK);
  base::Result<int64_t> n =
      copyRootFile(*root, fd->get(), st.st_mode, out->dir, out->name, listing, ".");
  // The listing of a single file is one "f" line with the path ".", so its name does not enter the
  // digest but its mode and content do.
  if (!n) return std::unexpected(n.error());
  return Staged{digestOf(listing), *n};
}

base::Error download(const base::Context& ctx, const std::string& url, const std::string& pin,
                     const std::string& dest) {
  // Made and renamed by name in dest's directory, the download cache.
  base::Result<InDir> at = openDirOf(dest, /*create=*/false);
  if (!at) return base::Errorf("download {}: {}", url, at.error());
  // Created in dest's own directory so that the rename stays within one file system and replaces
  // dest in one step. Other processes see the old file or the finished one, not a partial
  // download.
  base::Result<Root::Temp> tmp = at->dir.CreateTemp(".", ".download-*");
  if (!tmp) return base::Errorf("download {}: {}", url, tmp.error());
  const std::string tmp_path = at->dir.PathOf(tmp->rel);
  // Removes the temporary file on every return until rel is cleared. It holds its own copy of the
  // name, so clearing it leaves tmp->rel intact.
  struct RemoveTemp {
    const Root& dir;
    std::string rel;
    ~RemoveTemp() {
      if (!rel.empty()) (void)dir.Remove(rel);
    }
  } remove{at->dir, tmp->rel};

  base::Hasher hash;
  bool answered = false;  // a response arrived: later failures are the body's
  std::string status;     // the status line of a response other than 200
  base::http::Session session;
  base::http::Request req{.url = url, .timeout = std::chrono::minutes(30)};
  base::Result<base::http::Response> resp = session.Stream(
      ctx, req, [&](const base::http::Response& head) -> base::Result<base::http::BodySink> {
        answered = true;
        if (head.status != 200) {
          // The status line is kept for the message, and the sink returned has no function, so the
          // body of an error page reaches neither the hash nor the file.
          status = head.status_line;
          return base::http::BodySink();
        }
        return base::http::BodySink([&](std::string_view chunk) -> base::Error {
          hash.Update(chunk);
          return fs::WriteAll(tmp->fd.get(), chunk, tmp_path);
        });
      });
  // The order of these checks picks the message. Without a response the client's error goes out as
  // it is; a status other than 200 comes before the result of Stream, which may itself have failed
  // because of it; what remains is a failure while the body was transferred.
  if (!resp && !answered) return resp.error();
  if (!status.empty()) return base::Errorf("download {}: {}", url, status);
  if (!resp) return base::Errorf("download {}: {}", url, resp.error());
  // Closed before the file is published, so that a late write error still prevents the rename.
  if (base::Error err = tmp->fd.Close(tmp_path)) return base::Errorf("download {}: {}", url, err);
  const std::string got = hash.FinishHex();
  // Both sides are bare hex; the "sha256:" prefix is added by stageURL.
  if (got != pin) {
    return base::Errorf("download {}: sha256 {}, the recipe pins {}", url, got, pin);
  }
  if (base::Error err = at->dir.Rename(tmp->rel, at->name)) return err;
  // The temporary name is gone after the rename, so the guard has nothing left to remove.
  remove.rel.clear();
  return {};
}

base::Result<Staged> stageURL(const base::Context& ctx, const StepBuild& build,
                              const std::string& url, const std::string& pin,
                              const std::string& dst) {
  // Without a download directory the file is kept beside dst, under its digest as the name.
  const std::string dir = build.DownloadDir.empty() ? base::path::Dir(dst) : build.DownloadDir;
  // Must come first: download opens this directory without creating it.
  if (base::Result<Root> made = Root::Create(dir, 0755); !made) {
    return std::unexpected(made.error());
  }
  const std::string cached = base::path::Join({dir, pin});
  base::Result<base::FileDigest> have = base::DigestFile(cached);
  // The cached file is hashed again on each use, since its name alone proves nothing. A missing,
  // unreadable or altered file leads to a download, and its rename replaces whatever stood there.
  if (have && have->digest == "sha256:" + pin) {
    touch(cached);
  } else {
    build.logf(fmt::format("-> download {}", url));
    if (base::Error err = download(ctx, url, pin, cached)) return std::unexpected(err);
  }
  if (base::Error err = linkBlob(cached, dst)) return std::unexpected(err);
  struct stat st {};
  if (::stat(dst.c_str(), &st) != 0) return std::unexpected(fs::MakePathError("stat", dst, errno));
  // Content matching the pin was established on either path above. Unlike a source's digest, this
  // one covers the bytes alone, not the mode.
  return Staged{"sha256:" + pin, st.st_size};
}

base::Result<Staged> stageOCI(const base::Context& ctx, const StepBuild& build,
                              const std::string& reference, const platform::Platform& p,
                              const std::string& dst) {
  std::string ref = reference;
  // Optional; without it the reference is pulled as written.
  if (build.ResolveRef) {
    base::Result<std::string> resolved = build.ResolveRef(reference);
    if (!resolved) return std::unexpected(resolved.error());
    ref = *resolved;
  }
  base::Result<std::string> tmp = fs::HeldDir::CreateInside(build.PullsDir, "input-");
  if (!tmp) return std::unexpected(tmp.error());
  build.logf(fmt::format("-> input {} (pull)", ref));
  base::Result<install::StagedPull> pulled =
      install::PullInto(ctx, *tmp, {.Ref = ref, .Platform = p});
  if (!pulled) return std::unexpected(base::Errorf("pull {}: {}", ref, pulled.error()));
  // Checked before admission, because the policy judges by digest and the same digest is returned
  // for the input.
  if (pulled->Pulled().Digest.empty()) {
    return std::unexpected(base::Errorf("pull reported no digest"));
  }
  // The trust policy judges exactly what was pulled before it enters a step.
  std::string home = build.TrustHome;
  // An empty TrustHome falls back to the store's home directory.
  if (home.empty()) {
    base::Result<std::string> h = store::Home();
    if (!h) return std::unexpected(h.error());
    home = *h;
  }
  base::Result<install::AdmittedPull> admitted =
      install::AdmitPulled(ctx, home, std::move(*pulled));
  // dst's directory has not been made yet, so a refused package leaves nothing there. pulled was
  // moved from; digest and bundle are read from admitted from here on.
  if (!admitted) return std::unexpected(admitted.error());
  const std::string& bundle = admitted->Bundle();

  // The payload directory is what gets staged; the rest of the bundle stays out of the step.
  const std::string payload = base::path::Join({bundle, "payload"});
  // dst's directory is the build's own; the input is made by name in it.
  base::Result<InDir> out = openDirOf(dst, /*create=*/true);
  if (!out) return std::unexpected(out.error());
  int64_t bytes = 0;
  base::Error err = fs::Walk(payload, [&](const std::string& rel, const fs::DirEntry& e) {
    const std::string from = rel.empty() ? payload : base::path::Join({payload, rel});
    // rel is empty for the payload directory itself, which becomes the input's top directory. With
    // the name "tools", "bin/tool" goes to "tools/bin/tool".
    const std::string to = rel.empty() ? out->name : out->name + "/" + rel;
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) return fs::MakePathError("lstat", from, errno);
    // Owner access is added so that entries can be linked into the directory, as in SourceWalk.
    if (e.IsDir()) return out->dir.MkdirAll(to, (st.st_mode & 0777) | 0700);
    if (e.IsSymlink()) {
      std::expected<std::string, int> target = ReadLinkAt(AT_FDCWD, from);
      if (!target) return fs::MakePathError("readlink", from, target.error());
      return out->dir.Symlink(*target, to);
    }
    if (e.IsRegular()) {
      if (base::Error link = linkBlob(from, out->dir, to)) return link;
      // Sizes of regular files alone are summed. Other types fall through to the empty error and
      // are skipped.
      bytes += st.st_size;
    }
    return base::Error();
  });
  if (err) return std::unexpected(err);
  return Staged{admitted->Pulled().Digest, bytes};
}

base::Result<StagedInputs> stageInputs(const base::Context& ctx, const StepBuild& build,
                                       const recipe::ImageStep& step, const platform::Platform& p,
                                       const std::string& dir) {
  if (base::Result<Root> made = Root::Create(dir, 0755); !made) {
    return std::unexpected(made.error());
  }
  StagedInputs out;
  for (size_t i = 0; i < step.Inputs.size(); ++i) {
    const recipe::StepInput& in = step.Inputs[i];
    const std::string name = in.EffectiveName();
    const std::string dst = base::path::Join({dir, name});
    // If several kinds are set, source wins over url and url over oci; an input with neither
    // source nor url is treated as oci.
    base::Result<Staged> staged = !in.Source.empty()
                                      ? stageSource(build.RecipeDir, in.Source, in.Exclude, dst)
                                  : !in.URL.empty() ? stageURL(ctx, build, in.URL, in.SHA256, dst)
                                                    : stageOCI(ctx, build, in.OCI, p, dst);
    // Inputs staged before the failure stay in dir; nothing is removed here.
    if (!staged) return std::unexpected(base::Errorf("input {} ({}): {}", i, name, staged.error()));
    out.inputs.push_back({name, staged->digest});
    out.bytes += staged->bytes;
  }
  return out;
}

}  // namespace qob::image
