/*
 * Keeps install records as JSON files and computes the paths of records and store directories from
 * a package's name, version and platform. Data read from disk goes through DecodeReceipt, which
 * parses it, checks the identity it records and derives StorePath anew, so single reads and both
 * listings agree. Writing runs in a fixed order: identity check, search for receipts above and
 * below the target directory, directory creation, atomic replacement. The nesting checks rest on
 * what the disk holds at that moment, so they count on the caller's lock to keep other writers
 * out.
 */
#include "internal/store/receipt.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/base/fs.hpp"
#include "core/base/json.hpp"
#include "core/base/path.hpp"
#include "core/base/root.hpp"
#include "internal/manifest/manifest.hpp"
#include "internal/store/file_util.hpp"
#include "internal/store/home.hpp"

namespace qob::store {

namespace {

constexpr std::string_view kReceiptFile = "receipt.json";

std::string ReceiptPath(const std::string& data_home, const std::string& name,
                        const std::string& version) {
  return internal::Child(ReceiptDir(data_home, name, version), kReceiptFile);
}

// Decodes a receipt file's bytes and computes its store path from the
// identity it records, which must be one that can be a path.
base::Result<Receipt> DecodeReceipt(const std::string& data_home, const std::string& path,
                                    std::string_view data) {
  base::Result<base::json::Value> v = base::json::Parse(data);
  if (!v) return std::unexpected(v.error());
  Receipt r;
  if (base::Error err = FromJSON(*v, r)) return std::unexpected(err);
  // Checked before any path is built: a file recording the name "../../etc" must not yield a
  // StorePath outside the store.
  if (base::Error err = internal::CheckIdentity(r.Name, r.Version)) {
    return std::unexpected(base::Errorf("receipt {}: {}", path, err));
  }
  // The recorded identity decides, not the directory the file was found in: a file under
  // packages/hello/1.0.0 that records other 2.0 for darwin/arm64 gives
  // store/other/2.0/darwin-arm64.
  r.StorePath = PackageStoreDir(data_home, r.Name, r.Version, r.Platform);
  // The platform's text is part of this path too, and CheckIdentity saw only name and version, so
  // the joined result is checked as well.
  if (base::Error err = internal::CheckPathText(r.StorePath)) {
    return std::unexpected(base::Errorf("receipt {}: {}", path, err));
  }
  return r;
}

}  // namespace

base::json::Value ToJSON(const Receipt& r) {
  base::json::Value v = base::json::Value::object();
  v["name"] = r.Name;
  v["version"] = r.Version;
  v["type"] = r.Type;
  if (r.Platform) v["platform"] = platform::ToJSON(*r.Platform);
  v["reference"] = r.Reference;
  base::json::PutIfNotEmpty(v, "digest", r.Digest);
  if (!r.Entrypoints.empty()) {
    base::json::Value eps = base::json::Value::object();
    for (const auto& [name, target] : r.Entrypoints) eps[name] = target;  // std::map: sorted
    v["entrypoints"] = std::move(eps);
  }
  // A fraction of a second is kept, so a receipt read back compares equal to the one written; half
  // a second past five comes out as 05.5Z.
  v["installed_at"] = base::FormatRFC3339Nano(r.InstalledAt);
  return v;
}

// Fills out member by member and returns at the first error, which can leave out partly filled;
// DecodeReceipt then drops it. An absent member is no error: a record with just a name and version
// decodes.
base::Error FromJSON(const base::json::Value& value, Receipt& out) {
  if (!value.is_object()) return base::json::TypeError(value, "Receipt");
  std::string installed_at;
  if (base::Error err = base::json::Field(value, "name", out.Name)) return err;
  if (base::Error err = base::json::Field(value, "version", out.Version)) return err;
  if (base::Error err = base::json::Field(value, "type", out.Type)) return err;
  if (base::Error err =
          base::json::Field(value, "platform", [&](const base::json::Value& member) -> base::Error {
            platform::Platform p;
            if (base::Error e = platform::FromJSON(member, p)) {
              return e;
            }
            out.Platform = std::move(p);
            return {};
          })) {
    return err;
  }
  if (base::Error err = base::json::Field(value, "reference", out.Reference)) return err;
  if (base::Error err = base::json::Field(value, "digest", out.Digest)) return err;
  if (base::Error err = base::json::Field(value, "entrypoints", out.Entrypoints)) return err;
  if (base::Error err = base::json::Field(value, "installed_at", installed_at)) return err;
  // With no time recorded, InstalledAt keeps the value it had, since an empty text would fail to
  // parse.
  if (!installed_at.empty()) {
    base::Result<base::Time> t = base::ParseRFC3339(installed_at);
    if (!t) return t.error();
    out.InstalledAt = *t;
  }
  return {};
}

std::string VariantDir(const std::optional<platform::Platform>& platform) {
  if (!platform || platform->Empty()) return "neutral";
  std::string text = platform->String();
  // The text must stay one path element: linux/arm/v7 left as it is would add two more levels
  // below the version directory.
  std::replace(text.begin(), text.end(), '/', '-');
  return text;
}

namespace internal {

std::string StoreRel(const std::string& name, const std::string& version,
                     const std::optional<platform::Platform>& platform) {
  return name + "/" + version + "/" + VariantDir(platform);
}

std::string ReceiptRel(const std::string& name, const std::string& version) {
  return std::string(kPackagesDirName) + "/" + name + "/" + version;
}

}  // namespace internal

std::string PackageStoreDir(const std::string& data_home, const std::string& name,
                            const std::string& version,
                            const std::optional<platform::Platform>& platform) {
  return internal::Child(StoreDir(data_home), internal::StoreRel(name, version, platform));
}

std::string ReceiptDir(const std::string& data_home, const std::string& name,
                       const std::string& version) {
  return internal::Child(data_home, internal::ReceiptRel(name, version));
}

base::Result<Receipt> ReadReceipt(const std::string& data_home, const std::string& name,
                                  const std::string& version) {
  if (base::Error err = internal::CheckIdentity(name, version)) return std::unexpected(err);
  const std::string path = ReceiptPath(data_home, name, version);
  base::Result<std::string> data = base::fs::ReadFile(path);
  // Passed on unchanged so that callers can still recognise a missing receipt with IsNotExist.
  if (!data) return std::unexpected(data.error());
  return DecodeReceipt(data_home, path, *data);
}

base::Error WriteReceipt(const std::string& data_home, const Receipt& r) {
  // Comes before Root::Create, so a refused name or version leaves nothing behind on disk.
  if (base::Error err = internal::CheckIdentity(r.Name, r.Version)) return err;
  base::Result<base::fs::Root> home = base::fs::Root::Create(data_home, 0755);
  if (!home) return home.error();
  const std::string rel = internal::ReceiptRel(r.Name, r.Version);
  const std::string dir = internal::Child(data_home, rel);

  // packages/<first name element>, ... packages/<whole name>: none of them
  // may be another package's receipt directory.
  std::string ancestor(kPackagesDirName);
  // For the name a/b the passes test packages/a/receipt.json and then packages/a/b/receipt.json;
  // the second exists when a@b is installed. The version directory itself is not tested, so
  // rewriting a receipt is not mistaken for a conflict.
  for (size_t start = 0; start <= r.Name.size();) {
    size_t end = r.Name.find('/', start);
    if (end == std::string::npos) end = r.Name.size();
    ancestor += '/';
    ancestor.append(r.Name, start, end - start);
    start = end + 1;
    base::Result<bool> taken = internal::Exists(*home, internal::Child(ancestor, kReceiptFile));
    if (!taken) return taken.error();
    if (*taken) {
      return base::Errorf(
          "{}@{}: receipt directory {} lies inside the receipt directory {} of another package",
          r.Name, r.Version, dir, internal::Child(data_home, ancestor));
    }
  }
  // Nor may the receipt directory hold the receipts of longer names;
  // directories without a receipt below them (left by a removal) do not
  // count.
  static const base::Error kFound = base::Sentinel("found");
  // The walk is stopped at the first nested receipt by returning kFound as if it were an error,
  // which is why it is compared before the real errors below.
  base::Error err = internal::WalkBelow(
      *home, rel, [&](int, const std::string& path, const base::fs::DirEntry& e) {
        // A receipt.json directly in rel is this package's own, being rewritten. When a@b is
        // written, packages/a/b/c/receipt.json has the parent packages/a/b/c and so counts as
        // nested.
        const bool nested = !e.IsDir() && e.name == kReceiptFile && base::path::Dir(path) != rel;
        return nested ? kFound : base::Error();
      });
  if (err == kFound) {
    return base::Errorf("{}@{}: receipt directory {} holds the receipts of other packages", r.Name,
                        r.Version, dir);
  }
  if (err) return err;

  // Only after both checks, so that a refused receipt adds no directories for itself.
  if (base::Error err = home->MkdirAll(rel, 0755)) return err;
  base::Result<std::string> text = base::json::Encode(ToJSON(r));
  if (!text) return text.error();
  *text += '\n';
  // The temporary file's name differs from kReceiptFile, so one left by an interrupted write is
  // passed over by the listings.
  return home->WriteFileAtomic(internal::Child(rel, kReceiptFile), *text, ".receipt-*.json");
}

base::Result<std::vector<Receipt>> ListVersions(const std::string& data_home,
                                                const std::string& name) {
  if (base::Error err = manifest::ValidatePackageName(name)) return std::unexpected(err);
  const std::string dir = PackagesDir(data_home) + "/" + name;
  base::Result<std::vector<base::fs::DirEntry>> entries = base::fs::ReadDir(dir);
  if (!entries) {
    if (base::fs::IsNotExist(entries.error())) return std::vector<Receipt>();
    return std::unexpected(entries.error());
  }
  std::vector<Receipt> out;
  for (const base::fs::DirEntry& e : *entries) {  // in byte order of names
    if (!e.IsDir()) continue;
    const std::string path = internal::Child(internal::Child(dir, e.name), kReceiptFile);
    base::Result<std::string> data = base::fs::ReadFile(path);
    if (!data) {
      // A directory of a longer name (a/b beside a@1.0), or a receipt
      // removed since the directory was listed.
      if (base::fs::IsNotExist(data.error())) continue;
      return std::unexpected(data.error());
    }
    base::Result<Receipt> r = DecodeReceipt(data_home, path, *data);
    if (!r) return std::unexpected(r.error());
    if (r->Name == name) out.push_back(std::move(*r));
  }
  // The entries came in order of directory name, while this sorts by the recorded version, which
  // can differ. Bytes are compared, not numbers, so 1.10.0 comes before 1.9.0.
  std::stable_sort(out.begin(), out.end(),
                   [](const Receipt& a, const Receipt& b) { return a.Version < b.Version; });
  return out;
}

base::Result<std::vector<Receipt>> ListInstalled(const std::string& data_home) {
  std::vector<Receipt> out;
  base::Result<base::fs::Root> home = base::fs::Root::Open(data_home);
  if (!home) {
    if (base::fs::IsNotExist(home.error())) return out;
    return std::unexpected(home.error());
  }
  base::Error err = internal::WalkBelow(
      *home, kPackagesDirName,
      [&](int, const std::string& rel, const base::fs::DirEntry& e) -> base::Error {
        if (e.IsDir() || e.name != kReceiptFile) return {};
        const std::string path = internal::Child(data_home, rel);
        base::Result<std::string> data = base::fs::ReadFile(path);
        if (!data) {
          // Removed since the directory was listed.
          return base::fs::IsNotExist(data.error()) ? base::Error() : data.error();
        }
        base::Result<Receipt> r = DecodeReceipt(data_home, path, *data);
        // Returning the error ends the walk, and the receipts collected so far are discarded: one
        // undecodable file fails the whole listing.
        if (!r) return r.error();
        out.push_back(std::move(*r));
        return {};
      });
  if (err) return std::unexpected(err);
  // A name sorts before the longer names it begins: acme, then acme/tool, then acme/tool/extra.
  std::stable_sort(out.begin(), out.end(), [](const Receipt& a, const Receipt& b) {
    if (a.Name != b.Name) return a.Name < b.Name;
    return a.Version < b.Version;
  });
  return out;
}

}  // namespace qob::store
