// The package builder: vars, steps, payload copy with digests, manifest, and
// the one rename that makes the bundle appear.

#include "internal/build/build.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>

#include "core/base/fs.hpp"
#include "core/base/held_dir.hpp"
#include "core/base/kill_point.hpp"
#include "core/base/path.hpp"
#include "core/base/quote.hpp"
#include "core/base/root.hpp"

namespace qob::build {

namespace {

namespace fs = base::fs;

constexpr std::string_view kStagingPrefix = ".qob-build-";
constexpr std::size_t kCopyBuffer = 256 * 1024;

// The staging directory of a build, beside its output: held while the
// build runs (base/held_dir.hpp) and removed when it returns, however it
// returns. One that a killed build left is removed by the next build into
// the same directory.
class StagingDir {
 public:
  // parent is the output's directory, which holds held.
  StagingDir(const fs::Root& parent, fs::HeldDir held) : parent_(parent), held_(std::move(held)) {}
  ~StagingDir() { (void)parent_.RemoveAll(held_.Name()); }
  StagingDir(const StagingDir&) = delete;
  StagingDir& operator=(const StagingDir&) = delete;

  const std::string& path() const { return held_.Path(); }
  // Its name in the output's directory.
  const std::string& name() const { return held_.Name(); }

 private:
  const fs::Root& parent_;
  fs::HeldDir held_;  // absolute path of the staging directory
};

// path as a glob pattern that matches only itself.
std::string Literal(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '\\' || c == '*' || c == '?' || c == '[') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

bool HasBundleManifest(const std::string& dir) {
  struct stat st;
  const std::string file = dir + "/" + std::string(manifest::kManifestFile);
  return ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// True when path lies strictly below dir (both absolute and clean).
bool Below(std::string_view path, std::string_view dir) {
  if (dir == "/") return path.size() > 1;
  return path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/';
}

// Appends the bundles among dir's subdirectories (and, with depth 2, their
// subdirectories) to out as literal patterns. The output, staging
// directories and anything holding the recipe directory are left alone. A
// directory that cannot be listed is skipped: a glob cannot walk it either.
void AddBundles(const std::string& dir, int depth, const std::string& output,
                const std::string& recipeDir, std::vector<std::string>& out) {
  base::Result<std::vector<fs::DirEntry>> entries = fs::ReadDir(dir);
  if (!entries) return;
  for (const fs::DirEntry& e : *entries) {
    if (!e.IsDir() || e.name.starts_with(kStagingPrefix)) continue;
    const std::string child = base::path::Join({dir, e.name});
    if (child == output || child == recipeDir || Below(recipeDir, child)) continue;
    if (HasBundleManifest(child)) {
      out.push_back(Literal(child));
    } else if (depth > 1) {
      AddBundles(child, depth - 1, output, recipeDir, out);
    }
  }
}

// The directories that file globs must not enter, so that a recursive glob
// over the recipe directory never packages build results: every staging
// directory beside the output (this build's and concurrent ones), the output
// itself, and earlier bundles near it. Those are looked for beside the
// output and, while inside the recipe directory, beside each of its
// ancestors, two levels deep, which covers both layouts the build command
// writes (dist/<name>-<version> and dist/<name>-<version>/<platform>).
std::vector<std::string> GlobExclusions(const std::string& parent, const std::string& output,
                                        const std::string& recipeDir) {
  std::vector<std::string> out = {Literal(parent) + "/" + std::string(kStagingPrefix) + "*",
                                  Literal(output)};
  if (!Below(parent, recipeDir)) {
    AddBundles(parent, 1, output, recipeDir, out);
    return out;
  }
  for (std::string dir = parent; dir != recipeDir; dir = base::path::Dir(dir)) {
    AddBundles(dir, 2, output, recipeDir, out);
  }
  return out;
}

// Renames the finished staging directory to the output (both names in
// parent) without ever replacing something that appeared there meanwhile.
base::Error MoveIntoPlace(const fs::Root& parent, const std::string& staging,
                          const std::string& output) {
  base::Error err = parent.Rename(staging, output, /*no_replace=*/true);
  const fs::LinkError* le = base::As<fs::LinkError>(err);
  if (le == nullptr || (le->errno_value != EINVAL && le->errno_value != ENOSYS)) return err;
  // The file system lacks a no-replace rename.
  base::Result<std::optional<struct stat>> there = parent.Lstat(output);
  if (!there) return there.error();
  if (*there)
    return fs::MakeLinkError("rename", parent.PathOf(staging), parent.PathOf(output), EEXIST);
  return parent.Rename(staging, output);
}

}  // namespace

base::Result<base::FileDigest> copyAndDigest(const std::string& src, const fs::Root& into,
                                             std::string_view rel, uint32_t mode) {
  if (base::Error err = into.MkdirAll(base::path::Dir(rel), 0755)) return std::unexpected(err);
  // O_NONBLOCK keeps a source swapped for a named pipe from blocking the
  // open; the descriptor must still be a regular file.
  base::Result<fs::UniqueFd> in = fs::OpenRead(src, O_NONBLOCK);
  if (!in) return std::unexpected(in.error());
  struct stat st;
  if (::fstat(in->get(), &st) != 0) return std::unexpected(fs::MakePathError("stat", src, errno));
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(base::Errorf("source is not a regular file: {}", src));
  }
  base::Result<fs::UniqueFd> out =
      into.OpenFile(rel, O_WRONLY | O_CREAT | O_EXCL, static_cast<mode_t>(mode & 0777));
  if (!out) return std::unexpected(out.error());
  const std::string dst = into.PathOf(rel);

  base::Hasher hasher;
  base::Error copy_err;
  std::string buffer(kCopyBuffer, '\0');
  while (true) {
    const ssize_t n = ::read(in->get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      copy_err = fs::MakePathError("read", src, errno);
      break;
    }
    if (n == 0) break;
    const std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
    hasher.Update(chunk);
    if ((copy_err = fs::WriteAll(out->get(), chunk, dst))) break;
  }
  if (!copy_err && ::fstat(out->get(), &st) != 0) copy_err = fs::MakePathError("stat", dst, errno);
  base::Error close_err = out->Close(dst);
  if (copy_err) return std::unexpected(copy_err);
  if (close_err) return std::unexpected(close_err);
  return base::FileDigest{.digest = "sha256:" + hasher.FinishHex(),
                          .size = static_cast<int64_t>(st.st_size)};
}

manifest::ServiceSpec renderService(const manifest::ServiceSpec& s, const platform::Platform& p,
                                    const recipe::Vars& vars) {
  auto render = [&](const std::string& v) { return recipe::RenderTemplate(v, p, vars); };
  manifest::ServiceSpec out{
      .Name = s.Name,
      .Description = render(s.Description),
      .Entrypoint = s.Entrypoint,
      .WorkingDir = render(s.WorkingDir),
      .Restart = s.Restart,
  };
  for (const std::string& a : s.Args) out.Args.push_back(render(a));
  for (const std::string& d : s.Dirs) out.Dirs.push_back(render(d));
  if (s.Readiness) {
    out.Readiness =
        manifest::ServiceProbe{.HTTP = render(s.Readiness->HTTP), .TCP = render(s.Readiness->TCP)};
  }
  return out;
}

std::vector<manifest::Operation> renderOperations(const std::vector<manifest::Operation>& ops,
                                                  const platform::Platform& p,
                                                  const recipe::Vars& vars) {
  std::vector<manifest::Operation> out;
  for (const manifest::Operation& op : ops) {
    if (!p.Empty() && !op.AppliesTo(p.OS, p.Arch, p.Variant)) continue;
    manifest::Operation kept{
        .Op = op.Op,
        .Source = recipe::RenderTemplate(op.Source, p, vars),
        .Target = recipe::RenderTemplate(op.Target, p, vars),
        .Platforms = op.Platforms,
    };
    for (const auto& [key, value] : op.Params) {
      kept.Params.emplace(key, recipe::RenderTemplate(value, p, vars));
    }
    if (op.Service) kept.Service = renderService(*op.Service, p, vars);
    out.push_back(std::move(kept));
  }
  return out;
}

std::string DefaultOutputDir(std::string_view recipeDir, std::string_view name,
                             std::string_view version) {
  std::string leaf(name);
  std::ranges::replace(leaf, '/', '-');
  leaf.push_back('-');
  leaf.append(version);
  return base::path::Join({recipeDir, "dist"}) + "/" + leaf;
}

base::Result<std::string> ResolveVersion(const base::Context& ctx, const std::string& recipeDir,
                                         const recipe::Recipe& r) {
  base::Result<recipe::Vars> vars =
      ResolveVars(ctx, recipeDir, r, Options{.Stderr = &base::StandardStream::Stderr()});
  if (!vars) return std::unexpected(vars.error());
  return recipe::RenderTemplate(r.Version, platform::Platform{}, *vars);
}

base::Result<manifest::Manifest> Build(const base::Context& ctx, const recipe::Recipe& r,
                                       const Options& o) {
  const platform::Platform& p = o.Platform;
  if (base::Error err = r.Validate()) return std::unexpected(err);
  if (!r.Platforms.empty() && !p.Empty() &&
      std::ranges::find(r.Platforms, p) == r.Platforms.end()) {
    return std::unexpected(base::Errorf("platform {} is not declared in the recipe (available: {})",
                                        p.String(), platform::FormatList(r.Platforms)));
  }
  base::Result<std::string> recipe_dir = absPath(o.RecipeDir);
  if (!recipe_dir) return std::unexpected(recipe_dir.error());
  base::Result<std::string> output = absPath(o.OutputDir);
  if (!output) return std::unexpected(output.error());

  struct stat st;
  if (::stat(output->c_str(), &st) == 0) {
    return std::unexpected(base::Errorf("output already exists: {}", o.OutputDir));
  }
  if (errno != ENOENT) return std::unexpected(fs::MakePathError("stat", o.OutputDir, errno));

  const std::vector<std::string> global = recipe::EnvFor(r.Env, r.PlatformEnv, p);
  base::Result<recipe::Vars> vars = resolveVars(ctx, *recipe_dir, global, r.Vars, o);
  if (!vars) return std::unexpected(vars.error());
  // The version may come from a var; it names the bundle (and often the
  // output directory), so it is checked before anything is made.
  const std::string version = recipe::RenderTemplate(r.Version, platform::Platform{}, *vars);
  if (base::Error err = manifest::ValidateIdentity(r.Name, version, r.Type)) {
    return std::unexpected(err);
  }

  base::Result<std::vector<recipe::Step>> steps = r.Build.OrderedSteps();
  if (!steps) return std::unexpected(steps.error());
  if (base::Error err = runStepLoop(ctx, *steps, *recipe_dir, global, o, *vars)) {
    return std::unexpected(err);
  }

  const std::string parent = base::path::Dir(*output);
  // The output's directory is the user's choice; everything after is made
  // by name beneath it.
  base::Result<fs::Root> out_dir = fs::Root::Create(parent, 0755);
  if (!out_dir) return std::unexpected(out_dir.error());
  base::Result<fs::HeldDir> held = fs::HeldDir::Create(*out_dir, kStagingPrefix);
  if (!held) return std::unexpected(held.error());
  const StagingDir staging(*out_dir, std::move(*held));
  base::Result<fs::Root> staged = out_dir->OpenDir(staging.name());
  if (!staged) return std::unexpected(staged.error());

  manifest::Manifest m{
      .SchemaVersion = manifest::SchemaVersion,
      .Name = r.Name,
      .Version = version,
      .Type = r.Type,
      .Description = r.Description,
      .License = r.License,
      .Tags = r.Tags,
      .Host = r.Host,
      .Capabilities = r.Capabilities,
      .SharedDirs = r.SharedDirs,
      .Depends = r.Depends,
      .Operations = renderOperations(r.Install.Operations, p, *vars),
      .Project = r.Project,
  };
  if (!p.Empty()) m.Platform = p;
  if (r.Site) {
    m.Site = manifest::Site{
        .ProgramVersion =
            recipe::RenderTemplate(r.Site->ProgramVersion, platform::Platform{}, *vars),
        .Channel = r.Site->Channel,
    };
  }
  for (const auto& [command, target] : r.Entrypoints) {
    m.Entrypoints.emplace(command, recipe::RenderTemplate(target, p, *vars));
  }

  const std::vector<std::string> exclude = GlobExclusions(parent, *output, *recipe_dir);
  std::set<std::string, std::less<>> seen;
  for (const recipe::FileSpec& entry : r.Files) {
    base::Result<std::vector<recipe::ExpandedFile>> expanded =
        recipe::ExpandFiles(*recipe_dir, recipe::RenderTemplate(entry.Source, p, *vars),
                            recipe::RenderTemplate(entry.Target, p, *vars), exclude);
    if (!expanded) return std::unexpected(expanded.error());
    for (const recipe::ExpandedFile& file : *expanded) {
      if (!seen.insert(file.Target).second) {
        return std::unexpected(base::Errorf("duplicate target {}", base::Quote(file.Target)));
      }
      if (base::Error err = manifest::ValidateRelativePath(file.Target)) {
        return std::unexpected(
            base::Errorf("invalid expanded target {}: {}", base::Quote(file.Target), err));
      }
      if (::stat(file.Source.c_str(), &st) != 0) {
        return std::unexpected(base::Errorf("read {}: {}", file.Source,
                                            fs::MakePathError("stat", file.Source, errno)));
      }
      if (!S_ISREG(st.st_mode)) {
        return std::unexpected(base::Errorf("source is not a regular file: {}", file.Source));
      }
      const uint32_t mode = entry.Mode != 0 ? entry.Mode : static_cast<uint32_t>(st.st_mode & 0777);
      base::Result<base::FileDigest> copied =
          copyAndDigest(file.Source, *staged, "payload/" + file.Target, mode);
      if (!copied) return std::unexpected(copied.error());
      if (o.Verbose && o.Stderr != nullptr) {
        (void)o.Stderr->Write(fmt::format("+ {} ({} bytes)\n", file.Target, copied->size));
        (void)o.Stderr->Flush();
      }
      m.Files.push_back(manifest::File{
          .Path = file.Target, .Digest = copied->digest, .Size = copied->size, .Mode = mode});
    }
  }
  manifest::SortFiles(m.Files);

  if (base::Error err = m.Validate()) return std::unexpected(err);
  if (base::Error err = m.Write(staging.path())) return std::unexpected(err);
  base::KillPoint("build:staged");
  if (base::Error err = MoveIntoPlace(*out_dir, staging.name(), base::path::Base(*output))) {
    return std::unexpected(err);
  }
  return m;
}

}  // namespace qob::build
