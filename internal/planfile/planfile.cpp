/*
 * Turns the bytes of a plan file into a checked File. The text is parsed to a YAML tree, decoded
 * strictly into the structs through their YAMLRecord functions, then validated in place, which
 * also fills defaults and rewrites deploy targets. The first problem found ends the work, and for
 * an entry the message gives its list and zero-based index. The operating system and the variables
 * come in through an Env, so a caller can judge a file against surroundings other than its own
 * process.
 */
#include "internal/planfile/planfile.hpp"

#include <re2/re2.h>
#include <stdlib.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/base/fs.hpp"
#include "core/base/json.hpp"
#include "core/base/path.hpp"
#include "core/base/quote.hpp"
#include "core/base/strings.hpp"
#include "internal/cliutil/coded.hpp"
#include "internal/platform/platform.hpp"
#include "internal/source/source.hpp"

namespace qob::planfile {

namespace {

// The comparison is exact, so a list holding "darwin" does not match "Darwin".
bool ForOSList(const std::vector<std::string>& list, std::string_view os) {
  return list.empty() || std::ranges::find(list, os) != list.end();
}

std::string KnownOSList() {
  return base::JoinComma(std::vector<std::string>(KnownOS.begin(), KnownOS.end()));
}

// An empty vector would encode as [], so the null is chosen by hand.
base::json::Value StringList(const std::vector<std::string>& list) {
  return list.empty() ? base::json::Value(nullptr) : base::json::Value(list);
}

// The checks that install and deploy entries share: ref, platform, os words.
base::Error CheckEntry(const std::string& where, const std::string& ref,
                       const std::string& platform_text, const std::vector<std::string>& os) {
  if (ref.empty()) return base::Errorf("plan file: {}: ref is missing", where);
  // "@" is refused because it would introduce a digest, and a plan follows tags: "a/b@sha256:00"
  // fails here.
  if (ref.find_first_of(" \t\n@") != std::string::npos) {
    return base::Errorf("plan file: {}: invalid ref {} (want repository[:tag])", where,
                        base::Quote(ref));
  }
  std::optional<platform::Platform> wanted;
  if (!platform_text.empty()) {
    base::Result<platform::Platform> p = platform::Parse(platform_text);
    if (!p) return base::Errorf("plan file: {}: {}", where, p.error());
    wanted = *p;
  }
  // Unknown words are reported before the comparison with the platform, so a misspelt "Linux" is
  // named as such and not as a mismatch.
  for (const std::string& word : os) {
    if (std::ranges::find(KnownOS, word) == KnownOS.end()) {
      return base::Errorf("plan file: {}: unknown os {} (want {})", where, base::Quote(word),
                          KnownOSList());
    }
  }
  // With both given they must agree: linux/amd64 with os windows, darwin is refused. An empty os
  // list means everywhere and conflicts with no platform.
  if (wanted && !os.empty() && std::ranges::find(os, wanted->OS) == os.end()) {
    return base::Errorf("plan file: {}: platform {} is not for os {}", where, wanted->String(),
                        base::JoinComma(os));
  }
  return {};
}

// Takes the entry by mutable reference because the expanded target replaces the written one.
base::Error CheckDeploy(const std::string& where, Deploy& d, const Env& env) {
  if (base::Error err = CheckEntry(where, d.Ref, d.Platform, d.OS)) return err;
  if (d.Target.empty()) return base::Errorf("plan file: {}: target is missing", where);
  // The checks above hold for entries of every system. Expansion stops here for other systems,
  // since variables such as APPDATA need not be set on this one.
  if (!d.ForOS(env.GOOS)) return {};
  base::Result<std::string> expanded = ExpandTarget(d.Target, env.Lookup);
  if (!expanded) return base::Errorf("plan file: {}: {}", where, expanded.error());
  // Tested after expansion, because "~/www" and "$HOME/x" become absolute only then.
  if (!base::path::IsAbs(*expanded)) {
    return base::Errorf("plan file: {}: target must be an absolute path (got {})", where,
                        base::Quote(*expanded));
  }
  // Cleaning comes last, on the full path: "/home/u/www//a/../b/" is stored as "/home/u/www/b".
  d.Target = base::path::Clean(*expanded);
  return {};
}

// Changes f as it goes, so after an error f may be half normalised; ParseEnv returns it only on
// success.
base::Error Validate(File& f, const Env& env) {
  // A file without the key still holds the field's initial 0 and is refused here.
  if (f.SchemaVersion != SchemaVersion) {
    return base::Errorf("plan file: schema_version must be {} (got {})", SchemaVersion,
                        f.SchemaVersion);
  }
  // Filled in before the checks, so a value written as "" counts as not given.
  if (f.Name.empty()) f.Name = "default";
  if (f.Mode.empty()) f.Mode = "sync";
  if (f.Mode != "sync" && f.Mode != "additive") {
    return base::Errorf("plan file: invalid mode {} (want sync or additive)", base::Quote(f.Mode));
  }
  if (!ValidName(f.Name)) {
    return base::Errorf("plan file: invalid name {} (lowercase letters, digits, '.', '_', '-')",
                        base::Quote(f.Name));
  }
  // Dropped before the check, so "reg::x/" is reported as "reg::x".
  if (f.Registry.ends_with('/')) f.Registry.pop_back();
  if (f.Registry.find_first_of(" \t") != std::string::npos || source::NamesSource(f.Registry)) {
    return base::Errorf("plan file: invalid registry {} (want host[/prefix])",
                        base::Quote(f.Registry));
  }
  for (size_t i = 0; i < f.Install.size(); ++i) {
    const Install& in = f.Install[i];
    if (base::Error err = CheckEntry(fmt::format("install[{}]", i), in.Ref, in.Platform, in.OS)) {
      return err;
    }
  }
  for (size_t i = 0; i < f.Deploy.size(); ++i) {
    if (base::Error err = CheckDeploy(fmt::format("deploy[{}]", i), f.Deploy[i], env)) return err;
  }
  return {};
}

// Plain ASCII ranges, independent of the locale, to agree with the classes in ValidEnvName.
bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool ValidEnvName(std::string_view name) {
  static const RE2 kEnvName("^[A-Za-z_][A-Za-z0-9_]*$");
  return RE2::FullMatch(name, kEnvName);
}

// The doubled braces are format escapes; the message shows ${NAME}.
base::Error DollarError(const std::string& target) {
  return base::Errorf("target {}: \"$\" must start ${{NAME}} or $NAME (no shell syntax)",
                      base::Quote(target));
}

// The home directory a leading "~" stands for.
base::Result<std::string> HomeDir(const std::string& target, const LookupFunc& lookup) {
  // HOME wins. An empty value is passed over like an unset one, so HOME="" falls through to
  // USERPROFILE.
  for (const char* name : {"HOME", "USERPROFILE"}) {
    std::optional<std::string> value = lookup ? lookup(name) : std::nullopt;
    if (value && !value->empty()) return *value;
  }
  return std::unexpected(
      base::Errorf("target {}: no home directory (HOME is not set)", base::Quote(target)));
}

}  // namespace

bool Install::ForOS(std::string_view os) const { return ForOSList(OS, os); }
bool Deploy::ForOS(std::string_view os) const { return ForOSList(OS, os); }

// Strict decoding refuses keys that no record lists, so a new field needs a line here as well as
// in ToJSON.
base::yaml::Record YAMLRecord(Install& i) {
  return {"planfile.Install", {{"ref", i.Ref}, {"platform", i.Platform}, {"os", i.OS}}};
}

base::yaml::Record YAMLRecord(Deploy& d) {
  return {"planfile.Deploy",
          {{"ref", d.Ref},
           {"target", d.Target},
           {"os", d.OS},
           {"platform", d.Platform},
           {"force", d.Force}}};
}

base::yaml::Record YAMLRecord(File& f) {
  return {"planfile.File",
          {{"schema_version", f.SchemaVersion},
           {"name", f.Name},
           {"mode", f.Mode},
           {"registry", f.Registry},
           {"prune", f.Prune},
           {"install", f.Install},
           {"deploy", f.Deploy}}};
}

// Keys are written in the order they are assigned here, so a new field belongs at its place in the
// struct's order.
base::json::Value ToJSON(const File& f) {
  base::json::Value v = base::json::Value::object();
  v["SchemaVersion"] = f.SchemaVersion;
  v["Name"] = f.Name;
  v["Mode"] = f.Mode;
  v["Registry"] = f.Registry;
  v["Prune"] = f.Prune;
  // Assigning null first fixes the key's position; an array replaces it only when there are
  // entries.
  v["Install"] = nullptr;
  if (!f.Install.empty()) {
    v["Install"] = base::json::Value::array();
    for (const Install& i : f.Install) {
      v["Install"].push_back({{"Ref", i.Ref}, {"Platform", i.Platform}, {"OS", StringList(i.OS)}});
    }
  }
  v["Deploy"] = nullptr;
  if (!f.Deploy.empty()) {
    v["Deploy"] = base::json::Value::array();
    for (const Deploy& d : f.Deploy) {
      v["Deploy"].push_back({{"Ref", d.Ref},
                             {"Target", d.Target},
                             {"OS", StringList(d.OS)},
                             {"Platform", d.Platform},
                             {"Force", d.Force}});
    }
  }
  return v;
}

Env HostEnv() {
  return Env{.GOOS = platform::Host().OS,
             .Lookup = [](const std::string& name) -> std::optional<std::string> {
               const char* value = ::getenv(name.c_str());
               // Keeps an unset variable apart from an empty one; building a string from a null
               // pointer would be undefined.
               if (value == nullptr) return std::nullopt;
               return std::string(value);
             }};
}

// The first character must be a letter or digit and no slash is allowed, so neither ".." nor "a/b"
// passes.
bool ValidName(std::string_view name) {
  static const RE2 kName("^[a-z0-9][a-z0-9._-]*$");
  return RE2::FullMatch(name, kName);
}

base::Result<File> LoadEnv(const std::string& path, const Env& env) {
  base::Result<std::string> data = base::fs::ReadFile(path);
  if (!data && base::fs::IsNotExist(data.error())) {
    return std::unexpected(cliutil::NotFound(data.error()));
  }
  if (!data) return std::unexpected(data.error());
  return ParseEnv(*data, env);
}

base::Result<File> ParseEnv(std::string_view data, const Env& env) {
  base::Result<base::yaml::Tree> tree = base::yaml::Parse(data);
  if (!tree) return std::unexpected(base::Errorf("plan file: {}", tree.error()));
  if (tree->Empty()) return std::unexpected(base::NewError("plan file is empty"));
  File f;
  if (base::Error err = base::yaml::Decode(*tree->root(), f, {.strict = true})) {
    return std::unexpected(base::Errorf("plan file: {}", err));
  }
  // Validate's messages already start with "plan file: ", so this error is not wrapped like the
  // two above.
  if (base::Error err = Validate(f, env)) return std::unexpected(err);
  return f;
}

base::Result<File> Parse(std::string_view data) { return ParseEnv(data, HostEnv()); }

base::Result<std::string> ExpandTarget(const std::string& target, const LookupFunc& lookup) {
  std::string text = target;
  if (text == "~" || text.starts_with("~/") || text.starts_with("~\\")) {
    base::Result<std::string> home = HomeDir(target, lookup);
    if (!home) return std::unexpected(home.error());
    // substr(1) keeps the separator: "~/x" with home /home/u gives "/home/u/x". For "~" alone it
    // is empty.
    text = *home + text.substr(1);
  } else if (text.starts_with('~')) {
    return std::unexpected(
        base::Errorf("target {}: only a leading \"~\" or \"~/\" is expanded", base::Quote(target)));
  }
  if (text.find('$') == std::string::npos) return text;

  // Checks every "$" before any lookup, so bad syntax is reported ahead of unset variables. It
  // also guarantees a character after each "$", which lets the loop below read text[i + 1]; a
  // final "$" yields '\0' here and is refused.
  for (size_t i = text.find('$'); i != std::string::npos; i = text.find('$', i + 1)) {
    const char next = i + 1 < text.size() ? text[i + 1] : '\0';
    if (next != '{' && next != '_' && !IsLetter(next)) return std::unexpected(DollarError(target));
  }

  std::string out;
  // Collected rather than returned at once, so one error names them all, repeats included:
  // "/$A/$B/$A" gives A, B, A.
  std::vector<std::string> missing;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '$') {
      out += text[i++];
      continue;
    }
    std::string name;
    if (text[i + 1] == '{') {
      const size_t close = text.find('}', i + 2);
      if (close == std::string::npos || close == i + 2) {
        return std::unexpected(DollarError(target));
      }
      // For "${HOME}/x", i is 0 and close is 6: the name is the 4 characters from 2, and reading
      // goes on at 7.
      name = text.substr(i + 2, close - i - 2);
      i = close + 1;
    } else {
      size_t end = i + 1;
      // Takes the longest run, so "$A_1$EMPTY" splits at the second "$".
      while (end < text.size() && (IsLetter(text[end]) || IsDigit(text[end]) || text[end] == '_')) {
        ++end;
      }
      name = text.substr(i + 1, end - i - 1);
      i = end;
    }
    // Only the braced form can fail here, as with "${X-Y}"; a bare name holds nothing but allowed
    // characters.
    if (!ValidEnvName(name)) {
      missing.push_back("$" + name + " (not a variable name)");
      continue;
    }
    std::optional<std::string> value = lookup ? lookup(name) : std::nullopt;
    if (value) {
      // The value goes straight to the output and is not scanned again, so a "$" inside it stays
      // literal. An empty value is set and adds nothing.
      out += *value;
    } else {
      missing.push_back(name);
    }
  }
  if (!missing.empty()) {
    return std::unexpected(
        base::Errorf("target {}: not set: {}", base::Quote(target), base::JoinComma(missing)));
  }
  return out;
}

}  // namespace qob::planfile
