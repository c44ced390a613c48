/*
 * Turns receipts into JSON files and back, and checks recorded files and paths before others act
 * on them. Writing goes from writeReceipt through EncodeReceipt and ToJSON to an atomic replace;
 * reading goes from ListReceipts through the nested FromJSON overloads, which fill their output in
 * place and stop at the first error. receiptRel derives the file path for both receiptPath and
 * writeReceipt, so a name it refuses gets no path from either. Nothing is cached between calls.
 */
#include "internal/setup/receipt.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/base/fs.hpp"
#include "core/base/json.hpp"
#include "core/base/path.hpp"
#include "core/base/quote.hpp"
#include "core/base/root.hpp"

namespace qob::setup {
namespace {

namespace json = base::json;

base::json::Value ToJSON(const AppliedOp& op) {
  base::json::Value v = base::json::Value::object();
  v["op"] = op.Op;
  v["key"] = op.Key;
  v["label"] = op.Label;
  v["root"] = op.Root;
  if (op.Files) {
    base::json::Value files = base::json::Value::array();
    for (const AppliedFile& f : *op.Files) {
      base::json::Value fv = base::json::Value::object();
      fv["path"] = f.Path;
      fv["digest"] = f.Digest;
      fv["mode"] = f.Mode;
      files.push_back(std::move(fv));
    }
    v["files"] = std::move(files);
  } else {
    // An absent list is written as null and an empty one as [], so the file keeps the two states
    // apart.
    v["files"] = nullptr;
  }
  if (op.Extension) {
    base::json::Value ev = base::json::Value::object();
    ev["id"] = op.Extension->ID;
    ev["version"] = op.Extension->Version;
    v["extension"] = std::move(ev);
  }
  return v;
}

base::Error FromJSON(const base::json::Value& v, AppliedFile& out) {
  if (!v.is_object()) return json::TypeError(v, "AppliedFile");
  if (auto err = json::Field(v, "path", out.Path)) return err;
  if (auto err = json::Field(v, "digest", out.Digest)) return err;
  return json::Field(v, "mode", out.Mode);
}

base::Error FromJSON(const base::json::Value& v, AppliedOp& out) {
  if (!v.is_object()) return json::TypeError(v, "AppliedOp");
  for (auto [key, field] : {std::pair{"op", &out.Op}, std::pair{"key", &out.Key},
                            std::pair{"label", &out.Label}, std::pair{"root", &out.Root}}) {
    if (auto err = json::Field(v, key, *field)) return err;
  }
  if (auto err = json::Field(v, "files", [&](const base::json::Value& m) {
        // Set before the elements are read, so that an empty array still gives a present, empty
        // list.
        out.Files.emplace();
        return json::Elements(
            m, [&](const base::json::Value& e) { return FromJSON(e, out.Files->emplace_back()); });
      })) {
    return err;
  }
  return json::Field(v, "extension", [&](const base::json::Value& m) {
    if (!m.is_object()) return json::TypeError(m, "AppliedExtension");
    out.Extension.emplace();
    if (auto err = json::Field(m, "id", out.Extension->ID)) return err;
    return json::Field(m, "version", out.Extension->Version);
  });
}

base::Error FromJSON(const base::json::Value& v, Receipt& out) {
  if (!v.is_object()) return json::TypeError(v, "Receipt");
  if (auto err = json::Field(v, "name", out.Name)) return err;
  if (auto err = json::Field(v, "version", out.Version)) return err;
  if (auto err = json::Field(v, "operations", [&](const base::json::Value& m) {
        return json::Elements(m, [&](const base::json::Value& e) {
          // The operation is appended first and decoded in place. An error therefore leaves the
          // receipt half filled, and ListReceipts drops it.
          return FromJSON(e, out.Operations.emplace_back());
        });
      })) {
    return err;
  }
  std::string at;
  if (auto err = json::Field(v, "applied_at", at)) return err;
  // An empty time is accepted and leaves AppliedAt at its default; any other text has to parse as
  // RFC 3339.
  if (at.empty()) return {};
  auto t = base::ParseRFC3339(at);
  if (!t) return t.error();
  out.AppliedAt = t->UTC();
  return {};
}

}  // namespace

bool asWritten(const AppliedFile& f) {
  base::Result<base::fs::Root> dir = base::fs::Root::Open(base::path::Dir(f.Path));
  // With no directory nothing can stand at the path, which counts as written. Any other failure to
  // open it, like a failed comparison below, gives false, so in doubt the file is not taken as
  // ours.
  if (!dir) return base::fs::IsNotExist(dir.error());
  base::Result<base::fs::Recorded> found =
      base::fs::CompareWithRecord(*dir, base::path::Base(f.Path), std::span(&f.Digest, 1));
  return found && *found != base::fs::Recorded::kChanged;
}

const AppliedOp* findOp(const Receipt& r, std::string_view key) {
  for (const AppliedOp& op : r.Operations) {
    // The first match wins if a key is repeated. The pointer leads into r.Operations, so it must
    // not outlive r or a change to that vector.
    if (op.Key == key) return &op;
  }
  return nullptr;
}

// The receipts' directory below the data home.
constexpr std::string_view kReceiptsDir = "setup";

std::string receiptsDir(std::string_view home) { return base::path::Join({home, kReceiptsDir}); }

base::Result<std::string> receiptPath(std::string_view home, std::string_view name) {
  base::Result<std::string> rel = receiptRel(name);
  if (!rel) return rel;
  return base::path::Join({home, *rel});
}

base::Result<std::string> receiptRel(std::string_view name) {
  bool ok = !name.empty() && !base::path::IsAbs(name);
  // Checks one element per turn. "a/b" gives "a", then "b", where no slash is left and the loop
  // ends; "a/" gives "a", then an empty element, so the name is refused.
  for (std::string_view rest = name; ok;) {
    std::size_t slash = rest.find('/');
    std::string_view element = rest.substr(0, slash);
    ok = !element.empty() && element != "." && element != "..";
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (!ok)
    return std::unexpected(
        base::Errorf("setup receipt name {} is not a package name", base::Quote(name)));
  return base::path::Join({kReceiptsDir, std::string(name) + ".json"});
}

std::string EncodeReceipt(const Receipt& r) {
  base::json::Value v = base::json::Value::object();
  v["name"] = r.Name;
  v["version"] = r.Version;
  base::json::Value ops = base::json::Value::array();
  for (const AppliedOp& op : r.Operations) ops.push_back(ToJSON(op));
  v["operations"] = std::move(ops);
  v["applied_at"] = base::FormatRFC3339Nano(r.AppliedAt.UTC());
  return json::Encode(v).value() + "\n";
}

base::Result<std::vector<Receipt>> ListReceipts(std::string_view home) {
  const std::string dir = receiptsDir(home);
  std::vector<Receipt> out;
  if (::access(dir.c_str(), F_OK) != 0) return out;
  base::Error err = base::fs::Walk(dir, [&](const std::string& rel, const base::fs::DirEntry& e) {
    // The temporary names writeReceipt uses also end in .json; the test for a leading dot keeps a
    // leftover one from being read as a receipt.
    if (e.IsDir() || !e.name.ends_with(".json") || e.name.starts_with(".")) return base::Error();
    const std::string path = base::path::Join({dir, rel});
    auto data = base::fs::ReadFile(path);
    if (!data) return data.error();
    auto value = json::Parse(*data);
    Receipt r;
    base::Error decode = value ? FromJSON(*value, r) : value.error();
    // One malformed receipt fails the whole listing, and the error carries its path.
    if (decode) return base::Errorf("setup receipt {}: {}", path, decode);
    out.push_back(std::move(r));
    return base::Error();
  });
  if (err) return std::unexpected(err);
  std::sort(out.begin(), out.end(),
            [](const Receipt& a, const Receipt& b) { return a.Name < b.Name; });
  return out;
}

base::Error writeReceipt(std::string_view home, const Receipt& r) {
  auto rel = receiptRel(r.Name);
  if (!rel) return rel.error();
  if (r.Operations.empty()) {
    base::Result<base::fs::Root> root = base::fs::Root::Open(std::string(home));
    // Without a data home there is no receipt to delete, so this is success.
    if (!root) return base::fs::IsNotExist(root.error()) ? base::Error() : root.error();
    if (auto err = root->Remove(*rel)) return err;
    // Has to follow the removal, as the receipt itself would keep its directory from being empty.
    // For the name "a/b" pruning starts at setup/a.
    pruneEmptyDirs(base::path::Dir(root->PathOf(*rel)), receiptsDir(home));
    return {};
  }
  base::Result<base::fs::Root> root = base::fs::Root::Create(std::string(home), 0755);
  if (!root) return root.error();
  return root->WriteFileAtomic(*rel, EncodeReceipt(r), ".setup-*.json", 0600);
}

bool insideRoot(std::string_view path, std::string_view root) {
  if (!base::path::IsAbs(root) || base::path::Clean(root) != root || root == "/") return false;
  if (!base::path::IsAbs(path) || base::path::Clean(path) != path) return false;
  // The slash test stops a sibling with the same prefix: below root "/a/b", "/a/bcd" has "c" at
  // index 4 and fails, while "/a/b/c" has "/" there and passes.
  return path.size() > root.size() + 1 && path.starts_with(root) && path[root.size()] == '/';
}

void pruneEmptyDirs(std::string dir, std::string_view root) {
  base::Result<std::string> rel = base::path::Rel(root, dir);
  // "." is root itself and a leading ".." points outside it; neither may be pruned.
  if (!rel || *rel == "." || rel->starts_with("..")) return;
  if (base::Result<base::fs::Root> r = base::fs::Root::Open(std::string(root))) {
    r->RemoveEmptyDirs(*rel);
  }
}

}  // namespace qob::setup
