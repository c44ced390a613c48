// qob init (starter recipes from the compiled-in templates) and qob inspect.

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "cmd/qob/commands.hpp"
#include "cmd/qob/helpers.hpp"
#include "cmd/qob/init_templates.hpp"
#include "core/base/fs.hpp"
#include "core/base/path.hpp"
#include "core/base/quote.hpp"
#include "core/base/root.hpp"
#include "core/base/strings.hpp"
#include "internal/cliutil/coded.hpp"
#include "internal/manifest/manifest.hpp"

namespace qob::cmd::qob {
namespace internal {
// The template tree, compiled in: paths relative to cmd/qob.
extern const std::pair<std::string_view, std::string_view> kInitTemplateFiles[];
// The array is declared without a bound, so its size cannot be taken here; loops over it must use
// this count.
extern const std::size_t kInitTemplateFilesCount;
}  // namespace internal

namespace {

// Whether anything (a link too) is at path, as the user named it.
base::Error lookUp(const std::string& path, bool& exists) {
  // lstat does not follow a final link. With stat, a link to a missing target would give ENOENT
  // and the path would look free.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    exists = true;
    return {};
  }
  exists = false;
  // Only ENOENT means that nothing is there. Other failures, such as a directory that may not be
  // searched, leave the question open and are returned as errors. errno is read before another
  // call can change it.
  if (errno == ENOENT) return {};
  return base::fs::MakePathError("lstat", path, errno);
}

// Whether anything is at rel beneath dir; a link on the way is an error.
base::Error lookUp(const base::fs::Root& dir, const std::string& rel, bool& exists) {
  // There are three outcomes: an error, an empty optional for nothing there, and a filled one for
  // something there. On an error, exists keeps its old value.
  base::Result<std::optional<struct stat>> st = dir.Lstat(rel);
  if (!st) return st.error();
  exists = st->has_value();
  return {};
}

// The files of one template below inittemplates/<name>/, in path order.
std::vector<std::pair<std::string, std::string_view>> templateFiles(const std::string& name) {
  // The closing slash keeps one template from matching another whose name merely starts the same:
  // "auto" would otherwise take the files of "auto-version".
  std::string prefix = "inittemplates/" + name + "/";
  std::vector<std::pair<std::string, std::string_view>> files;
  for (std::size_t i = 0; i < internal::kInitTemplateFilesCount; ++i) {
    const auto& [path, content] = internal::kInitTemplateFiles[i];
    // Only the relative path is copied into a string; the content stays a view into the
    // compiled-in table.
    if (path.starts_with(prefix)) files.emplace_back(path.substr(prefix.size()), content);
  }
  // Pairs compare by path first, so the files are created and reported in path order, however the
  // table is arranged.
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

// Built on the first call and kept until the process ends, which is what lets findInitTemplate
// hand out pointers into it. Each entry holds the name, the type used when --type is not given,
// and the summary for --list.
const std::vector<InitTemplate>& initTemplates() {
  static const std::vector<InitTemplate> kTemplates = {
      {"minimal", "generic", "a static file list, nothing to compile"},
      {"full", "pkg", "every Duzerazuvi field, set or commented, around a compiled Go program"},
      {"multi-platform", "pkg",
       "one Go binary per platform, released as one OCI index, plus a Makefile"},
      {"auto-version", "pkg",
       "multi-platform with version/commit/date from git, stamped via -ldflags, plus a Makefile"},
  };
  return kTemplates;
}

// Joins the names for the usage and error texts: "minimal|full|multi-platform|auto-version". A new
// entry in initTemplates therefore appears there by itself.
std::string initTemplateNames() {
  std::string out;
  for (const InitTemplate& t : initTemplates()) out += (out.empty() ? "" : "|") + t.Name;
  return out;
}

// The pointer leads into the static list, so callers must not free it; null means that no template
// has this name.
const InitTemplate* findInitTemplate(std::string_view name) {
  for (const InitTemplate& t : initTemplates()) {
    if (t.Name == name) return &t;
  }
  return nullptr;
}

// Fills the placeholders in paths as well as in contents. With the name "example/tool", a template
// path "cmd/@BIN@/main.go.tmpl" becomes "cmd/tool/main.go". Nothing is written here; CmdInit does
// that with the returned pairs.
std::vector<std::pair<std::string, std::string>> renderInitTemplate(const InitTemplate& t,
                                                                    const std::string& name,
                                                                    const std::string& type) {
  // The part after the last slash. Without a slash, rfind gives npos, and npos + 1 wraps to 0, so
  // the whole name is taken.
  std::string bin = name.substr(name.rfind('/') + 1);
  auto render = [&](std::string text) {
    text = base::ReplaceAll(text, "@NAME@", name);
    text = base::ReplaceAll(text, "@TYPE@", type);
    return base::ReplaceAll(text, "@BIN@", bin);
  };
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [rel, content] : templateFiles(t.Name)) {
    // 5 is the length of ".tmpl". The ending goes before the placeholders are filled, so a name
    // that itself ends in ".tmpl" is not cut.
    std::string path = rel.ends_with(".tmpl") ? rel.substr(0, rel.size() - 5) : rel;
    out.emplace_back(render(path), render(std::string(content)));
  }
  return out;
}

// Settles the template, name and target before the first write. The recipe goes first and must be
// new; the other files are extras, and those already present are kept. An error in the middle
// leaves the files created so far.
base::Error CmdInit(const Args& args) {
  base::flags::FlagSet fs("init");
  std::string& name = fs.String("name", "example/package", "package name");
  std::string& type =
      fs.String("type", "", "plugin, pkg, or generic (default: the template's own, see --list)");
  std::string& template_name =
      fs.String("template", "minimal", "starter content: " + initTemplateNames() + " (see --list)");
  bool& list = fs.Bool("list", false, "list the available templates and exit");
  const std::string usage =
      fmt::format("usage: qob init [--name name] [--type type] [--template {}] [--list] [file]",
                  initTemplateNames());
  if (base::Error err = ParseFlags(fs, args, usage)) return err;

  // Answered before the other values are checked, so --list works whatever --template or --name
  // holds.
  if (list) {
    for (const InitTemplate& t : initTemplates()) {
      PrintLine(fmt::format("{:<15} {:<8} {}", t.Name, t.DefaultType, t.Summary));
    }
    return {};
  }
  if (fs.NArg() > 1) {
    return UsageError(usage);
  }
  std::string recipe_path = fs.NArg() == 1 ? fs.Args()[0] : "Duzerazuvi";
  const InitTemplate* t = findInitTemplate(template_name);
  if (t == nullptr) {
    return cliutil::Codedf(cliutil::Kind::kUsage, "--template must be one of {}, got {}",
                           initTemplateNames(), base::Quote(template_name));
  }
  // The name becomes file paths (cmd/<bin>/...): refuse anything that is
  // not a package name before a file is written.
  if (base::Error err = manifest::ValidatePackageName(name))
    return cliutil::Coded(cliutil::Kind::kUsage, err);
  // Needs the template, so it follows the lookup. A type given on the command line wins over the
  // template's own.
  if (type.empty()) type = t->DefaultType;

  // This early look gives a clear conflict before the directory is opened. It is not the guard
  // itself: a recipe that appears later is caught by the write below, which does not replace.
  bool exists = false;
  if (base::Error err = lookUp(recipe_path, exists)) return err;
  if (exists) return cliutil::Codedf(cliutil::Kind::kConflict, "{} already exists", recipe_path);
  // Everything goes beneath the recipe's directory, which must be there.
  base::Result<base::fs::Root> dir = base::fs::Root::Open(base::path::Dir(recipe_path));
  if (!dir) return dir.error();
  const std::string recipe_name = base::path::Base(recipe_path);

  std::vector<std::pair<std::string, std::string>> files = renderInitTemplate(*t, name, type);
  // Compares rendered paths, so a template file stored as "Duzerazuvi.tmpl" is found too. The
  // search is for this fixed name even when the user chose another file name for the recipe.
  auto recipe = std::find_if(files.begin(), files.end(),
                             [](const auto& f) { return f.first == "Duzerazuvi"; });
  if (recipe == files.end()) return base::Errorf("template {} has no Duzerazuvi", t->Name);
  // Written under the user's own file name. IsExist here means that the file appeared after the
  // look above, and it gets the same conflict message.
  if (base::Error err = WriteFileIn(*dir, recipe_name, recipe->second, /*replace=*/false)) {
    if (base::fs::IsExist(err)) {
      return cliutil::Codedf(cliutil::Kind::kConflict, "{} already exists", recipe_path);
    }
    return err;
  }
  PrintLine("created " + recipe_path);

  for (const auto& [rel, content] : files) {
    // Already written above, perhaps under another name; without this skip a second copy would
    // appear beside it.
    if (rel == "Duzerazuvi") continue;
    const std::string target = dir->PathOf(rel);
    if (base::Error err = lookUp(*dir, rel, exists)) return err;
    if (!exists) {
      // A parent of "." means that the file lies directly in the recipe's directory and needs no
      // new one.
      if (const std::string parent = base::path::Dir(rel); parent != ".") {
        if (base::Error err = dir->MkdirAll(parent, 0755)) return err;
      }
      base::Error err = WriteFileIn(*dir, rel, content, /*replace=*/false);
      // A file that appeared between the look and the write is treated like one found by the look:
      // it is left alone, and the message below says so.
      exists = base::fs::IsExist(err);
      if (err && !exists) return err;
    }
    PrintOut(exists ? target + " already exists, leaving it alone\n" : "created " + target + "\n");
  }
  return {};
}

// Prints the manifest of a bundle, by default the one in the current directory, but only after
// VerifyBundle has accepted it; a bundle that fails gives an error and no JSON.
base::Error CmdInspect(const Args& args) {
  if (args.size() > 1) return UsageError("usage: qob inspect [bundle-dir]");
  base::Result<manifest::Manifest> m = manifest::VerifyBundle(args.empty() ? "." : args[0]);
  // No bundle there (no directory, or no manifest in it) is not found.
  if (!m && base::fs::IsNotExist(m.error())) return cliutil::NotFound(m.error());
  if (!m) return m.error();
  // Written as it is made: no second copy of the files, as a tree or a text.
  return PrintJSONWith([&](base::Writer& out) { return manifest::MarshalTo(*m, out); });
}

}  // namespace qob::cmd::qob
