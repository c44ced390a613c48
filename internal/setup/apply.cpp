#include "internal/setup/apply.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "core/base/fs.hpp"
#include "core/base/json.hpp"
#include "core/base/path.hpp"
#include "core/base/random.hpp"
#include "core/base/root.hpp"
#include "internal/setup/desktop.hpp"
#include "internal/setup/receipt.hpp"
#include "internal/setup/service.hpp"
#include "internal/setup/vscode.hpp"

namespace qob::setup {
namespace {

namespace json = base::json;

constexpr std::string_view kBackupSuffix = ".qob-setup-backup";
constexpr std::string_view kJournalSuffix = ".journal";

using FaultFunc = std::function<base::Error(std::string_view, const std::string&)>;

// The journal of a package: <dir of its receipt>/.<base of its name>.journal
// (either both paths below the data home or both absolute).
std::string JournalPath(const std::string& receipt_path) {
  std::string base = base::path::Base(receipt_path);
  base.resize(base.size() - 5);  // ".json"
  return base::path::Join(
      {base::path::Dir(receipt_path), "." + base + std::string(kJournalSuffix)});
}

// The receipt a journal belongs to.
std::string ReceiptOfJournal(const std::string& journal) {
  std::string base = base::path::Base(journal);
  base = base.substr(1, base.size() - 1 - kJournalSuffix.size());
  return base::path::Join({base::path::Dir(journal), base + ".json"});
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Whether path lies strictly below one of roots.
bool insideRoots(const std::string& path, const std::vector<std::string>& roots) {
  for (const std::string& root : roots) {
    if (insideRoot(path, root)) return true;
  }
  return false;
}

base::Error outsideRoots(const std::string& what, const std::string& path) {
  return base::Errorf("{} names {} outside the setup roots; not touching it", what, path);
}

// A path below one of the setup roots, reached beneath that root, so that
// no link inside the root leads a write, a move or a removal out of it.
struct Beneath {
  base::fs::Root root;
  std::string rel;  // the path below the root
};

// The root of roots that path lies below, opened (made first when create
// is set and it is missing). An error when path lies below none of them.
base::Result<Beneath> beneath(const std::string& path, const std::vector<std::string>& roots,
                              bool create = false) {
  for (const std::string& r : roots) {
    if (!insideRoot(path, r)) continue;
    base::Result<base::fs::Root> root =
        create ? base::fs::Root::Create(r, 0755) : base::fs::Root::Open(r);
    if (!root) return std::unexpected(root.error());
    return Beneath{std::move(*root), path.substr(r.size() + 1)};
  }
  return std::unexpected(outsideRoots("path", path));
}

// Removes path (a file or link) beneath its root; errors are ignored, as
// a rollback ignores them.
void removeBeneath(const std::string& path, const std::vector<std::string>& roots) {
  if (base::Result<Beneath> b = beneath(path, roots)) (void)b->root.Remove(b->rel);
}

// What one package's transaction has done so far, in memory and in its
// journal, which is saved before each step is taken.
struct JournalState {
  std::vector<std::string> written;
  std::vector<std::pair<std::string, std::string>> backups;  // moved path, backup path
  std::vector<std::string> extensions;  // ids of the extensions created in this transaction
  std::vector<std::string> temps;       // temporary files made for writes; gone once renamed
  std::optional<std::string> commit;    // the new receipt's digest; "" when it is deleted

  std::string Encode() const {
    base::json::Value v = base::json::Value::object();
    v["written"] = written;
    base::json::Value b = base::json::Value::array();
    for (const auto& [from, to] : backups) b.push_back(base::json::Value::array({from, to}));
    v["backups"] = std::move(b);
    base::json::Value e = base::json::Value::array();
    for (const std::string& id : extensions) e.push_back({{"id", id}});
    v["extensions"] = std::move(e);
    v["temps"] = temps;
    if (commit) v["commit"] = *commit;
    return json::Encode(v).value() + "\n";
  }

  // Reads a journal; every path in it must lie below one of roots (a
  // temporary file also has the name a write gives it).
  static base::Result<JournalState> Decode(std::string_view text,
                                           const std::vector<std::string>& roots) {
    auto v = json::Parse(text);
    if (!v) return std::unexpected(v.error());
    JournalState s;
    try {
      s.written = (*v).at("written").get<std::vector<std::string>>();
      for (const std::string& p : s.written) {
        if (!insideRoots(p, roots)) return std::unexpected(outsideRoots("written path", p));
      }
      for (const auto& pair : (*v).at("backups")) {
        auto [from, to] = std::pair{pair.at(0).get<std::string>(), pair.at(1).get<std::string>()};
        // A backup lies beside its path; anything else is not ours to rename.
        if (to != from + std::string(kBackupSuffix)) {
          return std::unexpected(base::Errorf("backup {} is not the backup of {}", to, from));
        }
        if (!insideRoots(from, roots)) return std::unexpected(outsideRoots("backup", from));
        s.backups.emplace_back(std::move(from), std::move(to));
      }
      for (const auto& x : (*v).at("extensions")) {
        s.extensions.push_back(x.at("id").get<std::string>());
      }
      s.temps = (*v).at("temps").get<std::vector<std::string>>();
      for (const std::string& p : s.temps) {
        if (!insideRoots(p, roots) || !base::path::Base(p).starts_with(".qob-setup-")) {
          return std::unexpected(outsideRoots("temporary file", p));
        }
      }
      if (v->contains("commit")) s.commit = (*v)["commit"].get<std::string>();
    } catch (const base::json::Value::exception& e) {
      return std::unexpected(base::Errorf("json: {}", e.what()));
    }
    return s;
  }

  // Puts every path back: created extensions uninstalled with the tool
  // code, written paths deleted, backups renamed back, each beneath its
  // root (of roots). Errors are ignored.
  void RollBack(const std::string& code, const std::vector<std::string>& roots) const {
    DropTemps(roots);
    for (const std::string& id : extensions) (void)uninstallExtension(code, id);
    for (const std::string& p : written) removeBeneath(p, roots);
    for (const auto& [from, to] : backups) {
      if (base::Result<Beneath> b = beneath(from, roots)) {
        (void)b->root.Rename(b->rel + std::string(kBackupSuffix), b->rel);
      }
    }
  }

  void DropTemps(const std::vector<std::string>& roots) const {
    for (const std::string& p : temps) removeBeneath(p, roots);
  }

  // Deletes the backups (and temporary files a kill left). A backup is one
  // file, link or special file: never a directory, never recursively.
  void DropBackups(const std::vector<std::string>& roots) const {
    DropTemps(roots);
    for (const auto& [from, to] : backups) removeBeneath(to, roots);
  }
};

class Transaction {
 public:
  // journal is the journal's path below the data home home, beneath which
  // it is written and removed. code is VS Code's tool, with which a
  // rollback uninstalls extensions. roots are the setup roots every path
  // lies below.
  Transaction(const base::fs::Root& home, std::string journal, std::string code,
              const FaultFunc& fault, const std::vector<std::string>& roots)
      : home_(home),
        journal_(std::move(journal)),
        code_(std::move(code)),
        fault_(fault),
        roots_(roots) {}

  base::Error backup(const std::string& path) {
    for (const auto& [from, to] : state_.backups) {
      if (from == path) return {};
    }
    base::Result<Beneath> b = beneath(path, roots_);
    if (!b) return b.error();
    base::Result<std::optional<struct stat>> st = b->root.Lstat(b->rel);
    if (!st) return st.error();
    if (!*st) return {};
    // A directory is the user's: it is never moved aside to be deleted.
    if (S_ISDIR((*st)->st_mode)) {
      return base::Errorf("{} is a directory, not a file qob setup wrote; not replacing it", path);
    }
    if (auto err = Fault("backup", path)) return err;
    const std::string to = path + std::string(kBackupSuffix);
    state_.backups.emplace_back(path, to);
    if (auto err = Save()) return err;
    return b->root.Rename(b->rel, b->rel + std::string(kBackupSuffix));
  }

  base::Error write(const std::string& path, std::string_view data, mode_t mode) {
    base::Result<Beneath> b = beneath(path, roots_, /*create=*/true);
    if (!b) return b.error();
    const base::fs::Root& root = b->root;
    const std::string dir = base::path::Dir(b->rel);
    if (dir != ".") {
      if (auto err = root.MkdirAll(dir, 0755)) return err;
    }
    if (auto err = backup(path)) return err;
    if (auto err = Fault("write", path)) return err;
    state_.written.push_back(path);
    if (auto err = Save()) return err;
    // The temporary file beside path: named before it is made, so that the
    // journal lists it whenever the process ends.
    const std::string tmp = base::path::Join({dir, ".qob-setup-" + base::RandomHex(8)});
    state_.temps.push_back(root.PathOf(tmp));
    if (auto err = Save()) return err;
    base::Result<base::fs::UniqueFd> fd = root.OpenFile(tmp, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!fd) return fd.error();
    const std::string shown = root.PathOf(tmp);
    base::Error err = base::fs::WriteAll(fd->get(), data, shown);
    if (!err && ::fchmod(fd->get(), mode) != 0) {
      err = base::fs::MakePathError("chmod", shown, errno);
    }
    if (base::Error closed = fd->Close(shown); !err) err = closed;
    if (!err) err = Fault("rename", path);
    if (!err) err = root.Rename(tmp, b->rel);
    if (err) (void)root.Remove(tmp);
    return err;
  }

  // Moves path aside, unless this transaction wrote it: a removal of an
  // operation that a new one replaced never takes the new one's file.
  base::Error remove(const std::string& path) {
    if (std::find(state_.written.begin(), state_.written.end(), path) != state_.written.end()) {
      return {};
    }
    return backup(path);
  }

  // Records an extension a create change is about to install.
  base::Error installing(const extension& x) {
    state_.extensions.push_back(x.id);
    return Save();
  }

  // Marks the new receipt (its digest, "" for none) as the commit point.
  base::Error committing(const std::string& digest) {
    state_.commit = digest;
    return Save();
  }

  void rollback() {
    state_.RollBack(code_, roots_);
    Finish();
  }

  // Deletes the backups and prunes the emptied directories up to roots
  // (those of roots_ that the package's changes lie below).
  void commit(const std::vector<std::string>& roots) {
    state_.DropBackups(roots_);
    std::vector<std::string> changed;
    for (const auto& [from, to] : state_.backups) changed.push_back(from);
    changed.insert(changed.end(), state_.written.begin(), state_.written.end());
    for (const std::string& p : changed) {
      base::Result<Beneath> b = beneath(p, roots);
      if (b) b->root.RemoveEmptyDirs(base::path::Dir(b->rel));
    }
    Finish();
  }

 private:
  base::Error Fault(std::string_view step, const std::string& path) const {
    return fault_ ? fault_(step, path) : base::Error();
  }
  base::Error Save() {
    return home_.WriteFileAtomic(journal_, state_.Encode(),
                                 "." + base::path::Base(journal_) + ".tmp*", 0600);
  }
  void Finish() { (void)home_.Remove(journal_); }

  const base::fs::Root& home_;  // the data home
  std::string journal_;         // below home_
  std::string code_;
  const FaultFunc& fault_;
  const std::vector<std::string>& roots_;  // the setup roots
  JournalState state_;
};

void dropOp(Receipt& r, std::string_view key) {
  std::erase_if(r.Operations, [&](const AppliedOp& op) { return op.Key == key; });
}

// The recorded files of op, each checked to lie below one of the host's
// roots (the root recorded beside them is not trusted).
base::Result<std::vector<std::string>> RecordedPaths(const AppliedOp& op,
                                                     const std::vector<std::string>& roots) {
  std::vector<std::string> out;
  if (!op.Files) return out;
  for (const AppliedFile& f : *op.Files) {
    if (!insideRoots(f.Path, roots)) {
      return std::unexpected(outsideRoots("setup receipt", f.Path));
    }
    out.push_back(f.Path);
  }
  return out;
}

base::Error applyChange(Transaction& tx, const std::vector<std::string>& roots, const Receipt& prev,
                        Receipt& next, const Change& c) {
  const AppliedOp* old = findOp(prev, c.Key);
  // A removal whose file changed since is a conflict; forced, it is still a
  // removal (it writes nothing).
  const bool forced_removal = c.Action == ActionConflict && c.contents.empty() && !c.ext;
  if (c.Action == ActionRemove || forced_removal) {
    if (!old) return {};
    auto paths = RecordedPaths(*old, roots);
    if (!paths) return paths.error();
    for (const std::string& p : *paths) {
      if (auto err = tx.remove(p)) return err;
    }
    if (old->Extension) {
      const std::string tool = c.ext ? c.ext->code : std::string();
      if (auto err = uninstallExtension(tool, old->Extension->ID)) return err;
    }
    dropOp(next, c.Key);
    return {};
  }
  AppliedOp applied{.Op = c.Op, .Key = c.Key, .Label = c.Label, .Root = c.root};
  if (c.ext) {
    if (c.Action == ActionCreate) {
      if (auto err = tx.installing(*c.ext)) return err;
    }
    if (auto err = installExtension(*c.ext)) return err;
    applied.Extension = AppliedExtension{.ID = c.ext->id, .Version = c.ext->version};
  }
  for (const File& f : c.contents) {
    if (auto err = tx.write(f.Path, f.Data, f.Mode)) return err;
    if (!applied.Files) applied.Files.emplace();
    applied.Files->push_back({.Path = f.Path, .Digest = digestOf(f.Data), .Mode = f.Mode});
  }
  if (old) {
    auto paths = RecordedPaths(*old, roots);
    if (!paths) return paths.error();
    for (size_t i = 0; i < paths->size(); ++i) {
      const std::string& p = (*paths)[i];
      bool rewritten = false;
      for (const File& f : c.contents) rewritten = rewritten || f.Path == p;
      // A file this operation no longer writes goes only while it is as
      // written: one that changed since is someone else's now.
      if (!rewritten && asWritten((*old->Files)[i])) {
        if (auto err = tx.remove(p)) return err;
      }
    }
  }
  dropOp(next, c.Key);
  next.Operations.push_back(std::move(applied));
  if (!c.Version.empty()) next.Version = c.Version;
  return {};
}

// The roots a package's commit prunes up to: those of its changes that
// are among the host's.
std::vector<std::string> Roots(const Receipt& prev, const std::vector<const Change*>& changes,
                               const std::vector<std::string>& host_roots) {
  std::vector<std::string> roots;
  for (const Change* c : changes) {
    std::string root = c->root;
    if (root.empty()) {
      if (const AppliedOp* old = findOp(prev, c->Key)) root = old->Root;
    }
    if (std::find(host_roots.begin(), host_roots.end(), root) != host_roots.end()) {
      roots.push_back(root);
    }
  }
  return roots;
}

// The first file of the package's changes that an earlier package of the
// same apply wrote; records the others. Empty when there is none.
std::string claimPaths(const std::vector<const Change*>& changes, std::set<std::string>& claimed) {
  for (const Change* c : changes) {
    for (const File& f : c->contents) {
      if (claimed.contains(f.Path)) return f.Path;
    }
  }
  for (const Change* c : changes) {
    for (const File& f : c->contents) claimed.insert(f.Path);
  }
  return {};
}

}  // namespace

std::string bundleRoot(const Change& c) {
  const std::string& first = c.contents.front().Path;
  auto rel = base::path::Rel(c.root, first);
  if (!rel || rel->starts_with("..")) return first;
  return base::path::Join({c.root, rel->substr(0, rel->find('/'))});
}

std::vector<std::string> setupRoots(const Host& host) {
  std::vector<std::string> roots = {serviceRoot(host)};
  if (std::string desktop = desktopRoot(host); !desktop.empty()) roots.push_back(desktop);
  return roots;
}

ApplyOutcome Applier::Apply(std::string_view home, const Host& host,
                            const std::vector<Change>& changes, bool force,
                            const RefreshFunc& refresh) const {
  ApplyOutcome out;
  if (auto err = Recover(home, host)) return {.Err = err};
  const std::vector<std::string> roots = setupRoots(host);
  auto receipts = ListReceipts(home);
  if (!receipts) return {.Err = receipts.error()};
  std::map<std::string, Receipt> by_name;
  for (Receipt& r : *receipts) by_name.emplace(r.Name, std::move(r));

  std::vector<std::string> order;
  std::map<std::string, std::vector<const Change*>> groups;
  for (const Change& c : changes) {
    if (!c.Pending() && !(force && c.Action == ActionConflict)) continue;
    auto [it, fresh] = groups.try_emplace(c.Package);
    if (fresh) order.push_back(c.Package);
    it->second.push_back(&c);
  }

  // The journals and receipts are written beneath the data home.
  base::Result<base::fs::Root> home_root =
      order.empty() ? base::fs::Root() : base::fs::Root::Create(std::string(home), 0755);
  if (!home_root) return {.Err = home_root.error()};
  std::set<std::string> claimed;  // the files written by the packages so far
  for (const std::string& name : order) {
    const std::vector<const Change*>& group = groups[name];
    const Receipt prev = by_name.contains(name) ? by_name[name] : Receipt{};
    Receipt next = prev;
    if (next.Name.empty()) next.Name = name;
    auto receipt_rel = receiptRel(next.Name);
    base::Error err = receipt_rel ? base::Error() : receipt_rel.error();
    if (const std::string shared = claimPaths(group, claimed); !err && !shared.empty()) {
      err = base::Errorf("{} is written by another package of this apply too", shared);
    }
    std::optional<Transaction> tx;
    if (!err) tx.emplace(*home_root, JournalPath(*receipt_rel), host.VSCode, fault, roots);
    for (const Change* c : group) {
      if (err) break;
      err = applyChange(*tx, roots, prev, next, *c);
    }
    bool receipt_failed = false;
    if (!err) {
      next.AppliedAt = clock.Now().UTC();
      const std::string digest = next.Operations.empty() ? "" : digestOf(EncodeReceipt(next));
      err = tx->committing(digest);
      if (!err && fault) err = fault("receipt", home_root->PathOf(*receipt_rel));
      if (!err) err = writeReceipt(home, next);
      receipt_failed = bool(err);
    }
    if (err && tx) tx->rollback();
    for (const Change* c : group) out.Results.push_back({.Change = *c, .Err = err});
    if (receipt_failed) {
      out.Err = err;
      return out;
    }
    if (err) continue;
    tx->commit(Roots(prev, group, roots));
    // The journal lay beside the receipt: a deleted receipt's directories
    // can go only now.
    if (next.Operations.empty()) {
      pruneEmptyDirs(base::path::Dir(home_root->PathOf(*receipt_rel)), receiptsDir(home));
    }
    if (refresh) {
      for (const Change* c : group) {
        if (c->Action != ActionRemove && !c->contents.empty()) refresh(bundleRoot(*c));
      }
    }
  }
  return out;
}

ApplyOutcome Apply(std::string_view home, const Host& host, const std::vector<Change>& changes,
                   bool force, const RefreshFunc& refresh) {
  return Applier{}.Apply(home, host, changes, force, refresh);
}

base::Error Recover(std::string_view home, const Host& host) {
  const std::string dir = receiptsDir(home);
  if (!Exists(dir)) return {};
  base::Result<base::fs::Root> home_root = base::fs::Root::Open(std::string(home));
  if (!home_root) return home_root.error();
  std::vector<std::string> journals;
  base::Error err = base::fs::Walk(dir, [&](const std::string& rel, const base::fs::DirEntry& e) {
    if (!e.IsDir() && e.name.starts_with(".") && e.name.ends_with(kJournalSuffix)) {
      journals.push_back(base::path::Join({dir, rel}));
    }
    return base::Error();
  });
  if (err) return err;
  for (const std::string& journal : journals) {
    auto text = base::fs::ReadFile(journal);
    if (!text) return text.error();
    auto state = JournalState::Decode(*text, setupRoots(host));
    if (!state) return base::Errorf("setup journal {}: {}", journal, state.error());
    bool committed = false;
    if (state->commit) {
      auto receipt = base::fs::ReadFile(ReceiptOfJournal(journal));
      committed = receipt ? digestOf(*receipt) == *state->commit
                          : state->commit->empty() && base::fs::IsNotExist(receipt.error());
    }
    const std::vector<std::string> roots = setupRoots(host);
    if (committed) {
      state->DropBackups(roots);
    } else {
      state->RollBack(host.VSCode, roots);
    }
    base::Result<std::string> rel = base::path::Rel(home_root->Path(), journal);
    if (!rel) return rel.error();
    (void)home_root->Remove(*rel);
  }
  return {};
}

}  // namespace qob::setup
