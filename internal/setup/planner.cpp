#include "internal/setup/planner.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <map>
#include <optional>
#include <set>

#include "core/base/fs.hpp"
#include "core/base/quote.hpp"
#include "core/reference/reference.hpp"
#include "internal/setup/desktop.hpp"
#include "internal/setup/service.hpp"
#include "internal/setup/vscode.hpp"

namespace qob::setup {
namespace {

// What stands at path, seen without following links: none, a regular
// file, a directory or anything else (a link, a special file).
enum class PathEntry { kNone, kFile, kDirectory, kOther };

PathEntry entryAt(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return PathEntry::kNone;
  if (S_ISREG(st.st_mode)) return PathEntry::kFile;
  return S_ISDIR(st.st_mode) ? PathEntry::kDirectory : PathEntry::kOther;
}

std::string directoryReason(const std::string& path) {
  return path + " is a directory, not a file qob setup wrote (qob setup never replaces one)";
}

// Why the recorded file f is not qob setup's to remove: a directory the
// user put there, or anything else that is not as written. None when it is
// as written, or gone.
std::optional<std::string> notAsWritten(const AppliedFile& f) {
  if (asWritten(f)) return std::nullopt;
  if (entryAt(f.Path) == PathEntry::kDirectory) return directoryReason(f.Path);
  return f.Path + " was changed since qob setup wrote it (--force removes it)";
}

// The removal of op; its files leave out those in kept, which another
// change of the plan writes anew.
Change removal(const Receipt& r, const AppliedOp& op, const Host& host, std::string reason,
               const std::set<std::string>& kept = {}) {
  Change c{.Package = r.Name,
           .Version = r.Version,
           .Op = op.Op,
           .Key = op.Key,
           .Label = op.Label,
           .Action = std::string(ActionRemove),
           .Reason = std::move(reason),
           .root = op.Root};
  if (op.Files) {
    for (const AppliedFile& f : *op.Files) {
      if (!kept.contains(f.Path)) c.Files.push_back(f.Path);
    }
  }
  // A recorded file the user has replaced by a directory is theirs now, and
  // one whose content is no longer what was written is someone else's (a
  // product of the same package may have written its own there).
  for (const AppliedFile& f : op.Files ? *op.Files : std::vector<AppliedFile>{}) {
    if (kept.contains(f.Path)) continue;
    if (std::optional<std::string> reason = notAsWritten(f)) {
      c.Action = ActionConflict;
      c.Reason = std::move(*reason);
      break;
    }
  }
  if (op.Extension) {
    c.ext =
        extension{.code = host.VSCode, .id = op.Extension->ID, .version = op.Extension->Version};
  }
  return c;
}

// The trust test of one package: verification runs once, on the first
// operation that needs it.
class TrustTest {
 public:
  TrustTest(const base::Context& ctx, const Package& pkg, const Options& opts)
      : ctx_(ctx), pkg_(pkg), opts_(opts) {}

  void Apply(Change& c) {
    if (!opts_.Verify) return;
    if (c.Action != ActionCreate && c.Action != ActionUpdate && c.Action != ActionConflict) return;
    if (!verified_) verified_ = verifyPackage();
    if (!*verified_) {
      c.Action = ActionBlocked;
      c.Reason = verified_->error().message();
      c.failed_check = verified_->error();
      return;
    }
    // The rules are held against the repository the package came from as
    // well as against the name it gives itself, as the install did.
    base::Result<core::reference::Reference> ref = core::reference::ParseReference(pkg_.Reference);
    const std::string repository = ref ? ref->repository : "";
    core::trust::Decision d = opts_.Policy.AllowsCapability(
        {.Name = pkg_.Name, .Type = pkg_.Type, .Repository = repository}, c.Op, **verified_);
    if (d.Trusted) return;
    c.Action = ActionBlocked;
    c.Reason = d.Reason;
    for (const core::trust::VerifiedSignature& s : **verified_) {
      if (!s.Valid) continue;
      c.Grant = Grant{.Namespace = pkg_.Name, .Capability = c.Op, .Key = s.KeyID.str()};
      std::string hint = "qob";
      for (const std::string& a : c.Grant->Args()) hint += " " + a;
      c.Hint = hint;
      break;
    }
  }

 private:
  base::Result<std::vector<core::trust::VerifiedSignature>> verifyPackage() const {
    if (pkg_.Digest.empty()) {
      return std::unexpected(base::Errorf(
          "installed before qob recorded what it resolved to; reinstall it first: qob install "
          "--force {}",
          pkg_.Reference));
    }
    auto sigs = opts_.Verify(ctx_, pkg_);
    if (!sigs) return std::unexpected(base::Errorf("signature check failed: {}", sigs.error()));
    return sigs;
  }

  const base::Context& ctx_;
  const Package& pkg_;
  const Options& opts_;
  std::optional<base::Result<std::vector<core::trust::VerifiedSignature>>> verified_;
};

base::Result<Rendered> render(const Options& opts, const Package& pkg,
                              const manifest::Operation& op) {
  return op.Op == "service" ? renderService(opts.Host, pkg, op)
                            : renderDesktopApp(opts.Host, pkg, op);
}

// The paths the file-writing changes of one plan render, each with the
// change that rendered it first ("<package> <label>").
using Produced = std::map<std::string, std::string>;

// Makes c a conflict when one of its files is rendered by an earlier change
// of the plan: two operations never share a file. Records c's files.
void claimPaths(Change& c, Produced& produced) {
  for (const File& f : c.contents) {
    auto [it, fresh] = produced.try_emplace(f.Path, c.Package + " " + c.Label);
    if (!fresh && c.Action != ActionConflict) {
      c.Action = ActionConflict;
      c.Reason = f.Path + " is also written by " + it->second + " in this plan";
    }
  }
}

// The keys of the operations pkg declares for the host.
std::set<std::string> declaredKeys(const Package& pkg, const Host& host) {
  std::set<std::string> keys;
  for (const manifest::Operation& op : pkg.Manifest.Operations) {
    if (op.AppliesTo(host.OS, host.Arch, "")) keys.insert(opKey(op));
  }
  return keys;
}

// The files that receipt records for operations no longer declared: qob
// setup's own, which a declared operation may take over. A new version
// that renames its desktop entry writes the file the old name wrote.
std::set<std::string> releasedFiles(const Receipt& receipt, const std::set<std::string>& declared) {
  std::set<std::string> paths;
  for (const AppliedOp& op : receipt.Operations) {
    if (declared.contains(op.Key) || !op.Files) continue;
    for (const AppliedFile& f : *op.Files) paths.insert(f.Path);
  }
  return paths;
}

base::Error planPackage(const base::Context& ctx, const Package& pkg, const Receipt& receipt,
                        const Options& opts, Produced& produced, std::vector<Change>& out) {
  const std::set<std::string> declared = declaredKeys(pkg, opts.Host);
  const std::set<std::string> released = releasedFiles(receipt, declared);
  const size_t first = out.size();
  TrustTest trust(ctx, pkg, opts);
  for (const manifest::Operation& op : pkg.Manifest.Operations) {
    if (!op.AppliesTo(opts.Host.OS, opts.Host.Arch, "")) continue;
    Change c{.Package = pkg.Name,
             .Version = pkg.Version,
             .Op = op.Op,
             .Key = opKey(op),
             .Label = opLabel(op)};
    if (!manifest::IsExecutableOperation(op.Op)) {
      c.Action = ActionUnsupported;
      c.Reason = fmt::format("qob setup cannot perform {} operations yet", base::Quote(op.Op));
      out.push_back(std::move(c));
      continue;
    }
    if (op.Op == "service" && !op.Service) {
      c.Action = ActionUnsupported;
      c.Reason = "the package declares a service without a service block (an older format)";
      out.push_back(std::move(c));
      continue;
    }
    const AppliedOp* prev = findOp(receipt, c.Key);
    if (op.Op == "vscode-extension") {
      const std::string label = c.Label;
      if (auto err = planExtension(c, opts.Host, pkg, op, prev)) {
        return base::Errorf("{}: {}: {}", pkg.Name, label, err);
      }
      if (c.Action == ActionUnsupported) {
        out.push_back(std::move(c));
        continue;
      }
    } else {
      auto r = render(opts, pkg, op);
      if (!r && base::Is(r.error(), errUnsupportedHost)) {
        c.Action = ActionUnsupported;
        c.Reason = fmt::format("{} is not supported on {} yet", op.Op, opts.Host.OS);
        out.push_back(std::move(c));
        continue;
      }
      if (!r) return base::Errorf("{}: {}: {}", pkg.Name, c.Label, r.error());
      c.root = r->root;
      for (const File& f : r->files) c.Files.push_back(f.Path);
      c.contents = std::move(r->files);
      compare(c, c.contents, prev, released);
      claimPaths(c, produced);
    }
    trust.Apply(c);
    out.push_back(std::move(c));
  }
  // A file that a create or update writes anew is not the removal's: the
  // applier keeps it.
  std::set<std::string> rewritten;
  for (size_t i = first; i < out.size(); ++i) {
    if (out[i].Action == ActionCreate || out[i].Action == ActionUpdate) {
      rewritten.insert(out[i].Files.begin(), out[i].Files.end());
    }
  }
  for (const AppliedOp& op : receipt.Operations) {
    if (!declared.contains(op.Key)) {
      out.push_back(removal(receipt, op, opts.Host, "the installed version no longer declares it",
                            rewritten));
    }
  }
  return {};
}

}  // namespace

void compare(Change& c, const std::vector<File>& files, const AppliedOp* prev,
             const std::set<std::string>& released) {
  std::map<std::string, const AppliedFile*> recorded;
  if (prev && prev->Files) {
    for (const AppliedFile& f : *prev->Files) recorded.emplace(f.Path, &f);
  }
  bool changed = !prev || !prev->Files || prev->Files->size() != files.size();
  for (const File& f : files) {
    // Only a regular file is read: a directory, link or special file at a
    // rendered path is never qob setup's.
    const PathEntry entry = entryAt(f.Path);
    auto rec = recorded.find(f.Path);
    if (entry == PathEntry::kDirectory) {
      c.Action = ActionConflict;
      c.Reason = directoryReason(f.Path);
      return;
    }
    const bool ours = rec != recorded.end() || released.contains(f.Path);
    if (entry != PathEntry::kNone && (!ours || entry != PathEntry::kFile)) {
      c.Action = ActionConflict;
      c.Reason = f.Path + " exists and was not written by qob setup (--force replaces it)";
      return;
    }
    // Here nothing or a regular file of qob setup's stands at the path.
    auto disk = base::fs::ReadFile(f.Path);
    const bool same = disk && *disk == f.Data && rec != recorded.end() &&
                      rec->second->Digest == digestOf(f.Data) && rec->second->Mode == f.Mode;
    if (!same) changed = true;
  }
  if (!prev) {
    c.Action = ActionCreate;
  } else {
    c.Action = changed ? ActionUpdate : ActionUnchanged;
  }
}

base::Result<std::vector<Change>> Plan(const base::Context& ctx, std::string_view home,
                                       const std::vector<Package>& pkgs, const Options& opts) {
  auto receipts = ListReceipts(home);
  if (!receipts) return std::unexpected(receipts.error());
  std::map<std::string, const Receipt*> by_name;
  for (const Receipt& r : *receipts) by_name.emplace(r.Name, &r);

  std::vector<Change> out;
  std::set<std::string> installed;
  Produced produced;
  const Receipt none;
  for (const Package& pkg : pkgs) {
    installed.insert(pkg.Name);
    if (!opts.Only.empty() && opts.Only != pkg.Name) continue;
    auto it = by_name.find(pkg.Name);
    if (auto err =
            planPackage(ctx, pkg, it == by_name.end() ? none : *it->second, opts, produced, out)) {
      return std::unexpected(err);
    }
  }
  for (const Receipt& r : *receipts) {
    if (installed.contains(r.Name) || (!opts.Only.empty() && opts.Only != r.Name)) continue;
    for (const AppliedOp& op : r.Operations) {
      out.push_back(removal(r, op, opts.Host, "package is no longer installed"));
    }
  }
  return out;
}

}  // namespace qob::setup
