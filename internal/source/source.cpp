/*
 * Reads, edits and rewrites the JSON list of sources, and turns short references into full ones
 * with its help. Add, Rename, Remove and Use each load the file through List, change the vector in
 * memory and pass it to Save; a check that fails returns before Save, so the file stays as it was.
 * Resolve and ResolvePath share Expand, which finds a source through Get or Default and puts its
 * Base before the text. SyncFromRegistries calls Add once for each new name, so each addition is
 * on disk before the next begins.
 */
#include "internal/source/source.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <set>

#include "core/base/fs.hpp"
#include "core/base/json.hpp"
#include "core/base/path.hpp"
#include "core/base/quote.hpp"
#include "core/base/root.hpp"
#include "core/reference/reference.hpp"
#include "internal/cliutil/coded.hpp"
#include "internal/regaddr/regaddr.hpp"

namespace qob::source {
namespace {

namespace json = base::json;

std::string FilePath(const std::string& dataHome) {
  return base::path::Join({dataHome, std::string(kSourcesFile)});
}

base::Error NoSource(std::string_view name) {
  return cliutil::NotFoundf("no source named {}", base::Quote(name));
}

// Stops at the first field that fails, so out may be half filled on an error. Prefix and default
// may be absent, since ToJSON leaves them out when empty or false.
base::Error FromJSON(const base::json::Value& v, Source& out) {
  if (!v.is_object()) return json::TypeError(v, "Source");
  if (base::Error err = json::Field(v, "name", out.Name)) return err;
  if (base::Error err = json::Field(v, "registry", out.Registry)) return err;
  if (base::Error err = json::Field(v, "prefix", out.Prefix)) return err;
  return json::Field(v, "default", out.Default);
}

base::json::Value ToJSON(const Source& s) {
  base::json::Value v = base::json::Value::object();
  v["name"] = s.Name;
  v["registry"] = s.Registry;
  json::PutIfNotEmpty(v, "prefix", s.Prefix);
  if (s.Default) v["default"] = true;
  return v;
}

// Writes the whole list, sorted by name, atomically.
base::Error Save(const std::string& dataHome, std::vector<Source> list) {
  // Stable, so sources that share a name keep their order and Get still finds the same one after a
  // rewrite.
  std::stable_sort(list.begin(), list.end(),
                   [](const Source& a, const Source& b) { return a.Name < b.Name; });
  base::json::Value array = base::json::Value::array();
  for (const Source& s : list) array.push_back(ToJSON(s));
  base::Result<std::string> text = json::Encode(array);
  if (!text) return text.error();
  base::Result<base::fs::Root> dir = base::fs::Root::Create(dataHome, 0755);
  if (!dir) return dir.error();
  // The temporary file lies in the same directory as the target, as a rename replaces a file in
  // one step only within one filesystem.
  return dir->WriteFileAtomic(kSourcesFile, *text + "\n", "." + std::string(kSourcesFile) + ".tmp*",
                              0600);
}

std::string_view TrimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// True when the text starts with a registry host: its part before the
// first "/" (the whole text when bareHost and there is none) looks like
// one (the reference reader's rule).
bool LooksQualified(std::string_view text, bool bareHost) {
  const std::size_t slash = text.find('/');
  // Without this a tag would pass for a port: "jq:1.7" has no "/", so Resolve must not ask the
  // host rule about its ":".
  if (slash == std::string_view::npos && !bareHost) return false;
  return core::reference::LooksLikeHost(text.substr(0, slash));
}

// An empty rest adds no "/", so "work::" expands to the bare base and not to one with a trailing
// slash.
std::string Join(const Source& s, std::string_view rest) {
  return rest.empty() ? Base(s) : Base(s) + "/" + std::string(rest);
}

}  // namespace

bool NamesSource(std::string_view text) {
  return !text.starts_with('[') && text.find("::") != std::string_view::npos;
}

namespace {

base::Result<std::string> Expand(const std::string& dataHome, std::string_view text,
                                 bool bareHost) {
  if (NamesSource(text)) {
    // Splits at the first "::", so "lab::[::1]:5000/x" gives the name "lab" and the rest
    // "[::1]:5000/x". For "work::" sep + 2 equals the length and the rest is empty.
    const std::size_t sep = text.find("::");
    const std::string_view name = text.substr(0, sep);
    const std::string_view rest = text.substr(sep + 2);
    if (!name.empty()) {
      base::Result<Source> s = Get(dataHome, name);
      if (!s) return std::unexpected(s.error());
      return Join(*s, rest);
    }
    base::Result<DefaultResult> def = Default(dataHome);
    if (!def) return std::unexpected(def.error());
    if (!def->Found) return std::unexpected(ErrNoDefaultSource);
    return Join(def->Source, rest);
  }
  if (!text.empty() && LooksQualified(text, bareHost)) return std::string(text);
  base::Result<DefaultResult> def = Default(dataHome);
  if (!def) return std::unexpected(def.error());
  if (def->Found) return Join(def->Source, text);
  // Left as it is, a short name's first element would be taken for a
  // registry host ("demo/ed" for the host "demo").
  if (!text.empty()) {
    // The sentinel is passed into the new error so that base::Is still finds it, while the text
    // names the reference.
    return std::unexpected(
        base::Errorf("{} has no registry host: {}", base::Quote(text), ErrNoDefaultSource));
  }
  return std::string();
}

}  // namespace

std::string Base(const Source& s) {
  return s.Prefix.empty() ? s.Registry : s.Registry + "/" + s.Prefix;
}

base::Result<std::vector<Source>> List(const std::string& dataHome) {
  base::Result<std::string> text = base::fs::ReadFile(FilePath(dataHome));
  if (!text) {
    // Only absence counts as empty. If other failures did too, the next Add would write a list
    // without the sources already stored.
    if (base::fs::IsNotExist(text.error())) return std::vector<Source>{};
    return std::unexpected(text.error());
  }
  base::Result<base::json::Value> doc = json::Parse(*text);
  if (!doc) return std::unexpected(doc.error());
  std::vector<Source> out;
  // One bad element fails the whole list: skipping it would drop it from the file at the next
  // Save.
  base::Error err = json::Elements(*doc, [&](const base::json::Value& element) {
    Source s;
    if (base::Error e = FromJSON(element, s)) return e;
    out.push_back(std::move(s));
    return base::Error();
  });
  if (err) return std::unexpected(err);
  return out;
}

base::Result<bool> FileExists(const std::string& dataHome) {
  const std::string path = FilePath(dataHome);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return std::unexpected(base::fs::MakePathError("stat", path, errno));
}

base::Error Add(const std::string& dataHome, std::string_view name, std::string_view registry,
                std::string_view prefix, bool makeDefault) {
  if (name.empty() || registry.empty()) return base::NewError("name and registry are required");
  base::Result<std::vector<Source>> list = List(dataHome);
  if (!list) return list.error();
  std::vector<Source> kept;
  for (Source& s : *list) {
    if (s.Name == name) continue;
    if (makeDefault) s.Default = false;
    kept.push_back(std::move(s));
  }
  kept.push_back(Source{.Name = std::string(name),
                        .Registry = regaddr::Normalize(registry),
                        .Prefix = std::string(TrimSlashes(prefix)),
                        .Default = makeDefault});
  return Save(dataHome, std::move(kept));
}

base::Error Rename(const std::string& dataHome, std::string_view oldName,
                   std::string_view newName) {
  if (newName.empty()) return base::NewError("new name must not be empty");
  // Returns before the list is read, so this succeeds even when no source has that name.
  if (oldName == newName) return {};
  base::Result<std::vector<Source>> list = List(dataHome);
  if (!list) return list.error();
  bool found = false;
  // The whole list is scanned before anything changes, as a clash further down outranks a missing
  // old name.
  for (const Source& s : *list) {
    if (s.Name == newName) {
      return base::NewError(fmt::format("a source named {} already exists", base::Quote(newName)));
    }
    found = found || s.Name == oldName;
  }
  if (!found) return NoSource(oldName);
  for (Source& s : *list) {
    if (s.Name == oldName) s.Name = std::string(newName);
  }
  return Save(dataHome, std::move(*list));
}

base::Error Remove(const std::string& dataHome, std::string_view name) {
  base::Result<std::vector<Source>> list = List(dataHome);
  if (!list) return list.error();
  if (std::erase_if(*list, [&](const Source& s) { return s.Name == name; }) == 0) {
    return NoSource(name);
  }
  return Save(dataHome, std::move(*list));
}

base::Result<Source> Get(const std::string& dataHome, std::string_view name) {
  base::Result<std::vector<Source>> list = List(dataHome);
  if (!list) return std::unexpected(list.error());
  for (Source& s : *list) {
    if (s.Name == name) return std::move(s);
  }
  return std::unexpected(NoSource(name));
}

base::Result<DefaultResult> Default(const std::string& dataHome) {
  base::Result<std::vector<Source>> list = List(dataHome);
  if (!list) return std::unexpected(list.error());
  for (Source& s : *list) {
    if (s.Default) return DefaultResult{.Source = std::move(s), .Found = true};
  }
  return DefaultResult{};
}

base::Error Use(const std::string& dataHome, std::string_view name) {
  base::Result<std::vector<Source>> list = List(dataHome);
  if (!list) return list.error();
  bool found = false;
  for (Source& s : *list) {
    // Sets and clears in one pass. If no name matched, every flag is now false, but only in this
    // copy, which is dropped unsaved.
    s.Default = s.Name == name;
    found = found || s.Default;
  }
  if (!found) return NoSource(name);
  return Save(dataHome, std::move(*list));
}

SyncResult SyncFromRegistries(const std::string& dataHome,
                              const std::vector<NamedRegistry>& registries) {
  SyncResult out;
  base::Result<std::vector<Source>> list = List(dataHome);
  if (!list) {
    out.Err = list.error();
    return out;
  }
  std::set<std::string> names;
  bool hasDefault = false;
  for (const Source& s : *list) {
    names.insert(s.Name);
    hasDefault = hasDefault || s.Default;
  }
  for (const NamedRegistry& r : registries) {
    if (names.contains(r.Name)) continue;
    // Once a default exists this passes false, and Add then leaves the flags of the other sources
    // alone.
    if (base::Error err = Add(dataHome, r.Name, r.Registry, "", !hasDefault)) {
      out.Err = err;
      return out;
    }
    // Keeps a name repeated in the input from replacing the source just added: after "one" with
    // "Reg1:5000", a second "one" with "dup" is skipped.
    names.insert(r.Name);
    hasDefault = true;
    out.Added.push_back(r.Name);
  }
  return out;
}

base::Result<std::string> Resolve(const std::string& dataHome, std::string_view reference) {
  return Expand(dataHome, reference, false);
}

base::Result<std::string> ResolvePath(const std::string& dataHome, std::string_view path) {
  return Expand(dataHome, path, true);
}

}  // namespace qob::source
