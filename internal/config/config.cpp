/*
 * Reads, merges, changes and prints the program's settings. Load has a core resolver find the
 * layers and decodes their merged text into a Config through the YAMLRecord overloads. Changes to
 * the registries work on the user's own file alone: it is read, edited in memory and written back
 * whole through ToNode. Paths and the home directory come from one process-wide Environment,
 * looked up at each call, so SetEnvironment has to run before the calls it is meant to affect.
 */
#include "internal/config/config.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "core/base/exec.hpp"
#include "core/base/fs.hpp"
#include "core/base/json.hpp"
#include "core/base/path.hpp"
#include "core/base/quote.hpp"
#include "core/base/root.hpp"
#include "core/config/config.hpp"
#include "core/config/value.hpp"
#include "core/paths/join.hpp"

namespace qob::config {
namespace yaml = base::yaml;
namespace {

// A function-local static is built on first use, so it is ready even for code that runs during
// static initialisation. CurrentEnvironment returns a reference to this same object: a later
// SetEnvironment changes what an earlier caller's reference shows.
Environment& MutableEnvironment() {
  static Environment env;
  return env;
}

// ---- Writing: the record as a YAML node tree in field order ----

yaml::Node Text(std::string text) {
  yaml::Node n;
  n.kind = yaml::Kind::kScalar;
  n.style = yaml::Style::kDoubleQuoted;  // stays text; the writer quotes only when needed
  n.value = std::move(text);
  return n;
}

// For values that must not read back as text, such as the boolean of insecure_store. Free text
// belongs in Text, or a string like "true" could change its type on the next read.
yaml::Node Plain(std::string text) {
  yaml::Node n;
  n.kind = yaml::Kind::kScalar;
  n.value = std::move(text);
  return n;
}

yaml::Node Collection(yaml::Kind kind) {
  yaml::Node n;
  n.kind = kind;
  n.style = yaml::Style::kBlock;
  return n;
}

// A mapping keeps its children as one flat list of key, value, key, value, so both are pushed
// together. Nothing looks for a key already present; callers put each key once.
void Put(yaml::Node& map, std::string key, yaml::Node value) {
  map.children.push_back(Text(std::move(key)));
  map.children.push_back(std::move(value));
}

// An empty string leaves no key behind, so a field set to empty and one never set look alike in
// the file.
void PutText(yaml::Node& map, std::string key, const std::string& value) {
  if (!value.empty()) Put(map, std::move(key), Text(value));
}

// No items still give a sequence node; a caller that wants the key left out has to test for that
// itself, as ToNode does for env.
yaml::Node TextList(const std::vector<std::string>& items) {
  yaml::Node seq = Collection(yaml::Kind::kSequence);
  for (const std::string& item : items) seq.children.push_back(Text(item));
  return seq;
}

// The order of the Put calls is the order of the keys in the file. A registry's name and address
// are written even when empty, and passwords are included, because this tree is what gets stored.
yaml::Node ToNode(const Config& c) {
  yaml::Node root = Collection(yaml::Kind::kMapping);
  if (!c.Registries.empty()) {
    yaml::Node list = Collection(yaml::Kind::kSequence);
    for (const Registry& r : c.Registries) {
      yaml::Node entry = Collection(yaml::Kind::kMapping);
      Put(entry, "name", Text(r.Name));
      Put(entry, "registry", Text(r.Registry));
      PutText(entry, "username", r.Username);
      PutText(entry, "password", r.Password);
      list.children.push_back(std::move(entry));
    }
    Put(root, "registries", std::move(list));
  }
  PutText(root, "ca_cert", c.CACert);
  // Tests whether the option is set, not its value: an explicit false is written and only an unset
  // one is left out.
  if (c.InsecureStore) Put(root, "insecure_store", Plain(*c.InsecureStore ? "true" : "false"));
  // Presence counts here, not content: a Signing whose fields are all empty is still written, as
  // an empty mapping, and so is an empty Quessa inside it.
  if (c.Signing) {
    yaml::Node signing = Collection(yaml::Kind::kMapping);
    PutText(signing, "auto_sign_keys", c.Signing->AutoSignKeys);
    if (c.Signing->Quessa) {
      yaml::Node quessa = Collection(yaml::Kind::kMapping);
      PutText(quessa, "bin", c.Signing->Quessa->Bin);
      PutText(quessa, "config", c.Signing->Quessa->Config);
      Put(signing, "quessa", std::move(quessa));
    }
    Put(root, "signing", std::move(signing));
  }
  if (c.MacOSCodesign) {
    yaml::Node mac = Collection(yaml::Kind::kMapping);
    PutText(mac, "identity", c.MacOSCodesign->Identity);
    PutText(mac, "keychain", c.MacOSCodesign->Keychain);
    PutText(mac, "keychain_password_file", c.MacOSCodesign->KeychainPasswordFile);
    PutText(mac, "identifier_prefix", c.MacOSCodesign->IdentifierPrefix);
    Put(root, "macos_codesign", std::move(mac));
  }
  if (!c.Hooks.empty()) {
    yaml::Node hooks = Collection(yaml::Kind::kMapping);
    for (const auto& [event, entries] : c.Hooks) {
      yaml::Node list = Collection(yaml::Kind::kSequence);
      for (const HookEntry& h : entries) {
        yaml::Node entry = Collection(yaml::Kind::kMapping);
        PutText(entry, "match", h.Match);
        Put(entry, "run", TextList(h.Run));
        if (!h.Env.empty()) Put(entry, "env", TextList(h.Env));
        PutText(entry, "timeout", h.Timeout);
        list.children.push_back(std::move(entry));
      }
      Put(hooks, event, std::move(list));
    }
    Put(root, "hooks", std::move(hooks));
  }
  return root;
}

// ---- Printing ----

base::json::Value StringsJSON(const std::vector<std::string>& items) {
  // Starting from an explicit array prints an empty list as [] and not as null.
  base::json::Value arr = base::json::Value::array();
  for (const std::string& s : items) arr.push_back(s);
  return arr;
}

// Load and IgnoredWorkingDirectoryKeys both build their resolver here, so the keys reported as
// ignored are chosen by the same list that keeps them out of the merge.
base::Result<core::config::Resolver> SettingsResolver(
    const std::string& explicit_path, std::vector<base::Error>* unreadable = nullptr) {
  const Environment& env = CurrentEnvironment();
  std::vector<core::config::Option> options{
      core::config::WithExplicitPath(explicit_path),
      core::config::WithFilename(std::string(kFilename)),
      core::config::WithEnvExpansion(false),
      core::config::WithPathsOptions(env.PathsOptions),
      core::config::WithWorkingDirectory(env.WorkingDirectory),
      core::config::WithWorkingDirectoryExcludes(UntrustedKeys())};
  // The callback keeps the bare pointer, so the vector has to outlive the resolver. Without a
  // vector the option is not given at all and the resolver handles such layers in its default way.
  if (unreadable != nullptr) {
    options.push_back(core::config::WithUnreadableLayers(
        [unreadable](const base::Error& err) { unreadable->push_back(err); }));
  }
  return core::config::New(App(), options);
}

}  // namespace

// Pairs each YAML key with the field it fills; the parameter is not const because decoding writes
// into r. The keys here and in the overloads below must match those in ToNode, or a file written
// by this program would not read back.
yaml::Record YAMLRecord(Registry& r) {
  return {"config.Registry",
          {{"name", r.Name},
           {"registry", r.Registry},
           {"username", r.Username},
           {"password", r.Password}}};
}
yaml::Record YAMLRecord(Quessa& q) {
  return {"config.Quessa", {{"bin", q.Bin}, {"config", q.Config}}};
}
// quessa is optional, so its absence stays distinguishable from a section with empty fields.
yaml::Record YAMLRecord(Signing& s) {
  return {"config.Signing", {{"auto_sign_keys", s.AutoSignKeys}, {"quessa", s.Quessa}}};
}
yaml::Record YAMLRecord(MacOSCodesign& m) {
  return {"config.MacOSCodesign",
          {{"identity", m.Identity},
           {"keychain", m.Keychain},
           {"keychain_password_file", m.KeychainPasswordFile},
           {"identifier_prefix", m.IdentifierPrefix}}};
}
// The timeout stays a string from reading to printing, so a rewrite keeps its spelling.
yaml::Record YAMLRecord(HookEntry& h) {
  return {"config.HookEntry",
          {{"match", h.Match}, {"run", h.Run}, {"env", h.Env}, {"timeout", h.Timeout}}};
}
// A new field needs its key here, in ToNode and in ToJSON. Left out of ToNode, its value would
// vanish from the user's file the next time a registry is added or renamed. If a working directory
// must not set it, its key also goes into UntrustedKeys.
yaml::Record YAMLRecord(Config& c) {
  return {"config.Config",
          {{"registries", c.Registries},
           {"ca_cert", c.CACert},
           {"insecure_store", c.InsecureStore},
           {"signing", c.Signing},
           {"macos_codesign", c.MacOSCodesign},
           {"hooks", c.Hooks}}};
}

// The settings resolver and categoryPath both identify the program through this value, so the file
// that is written and the layers that are read belong to one application name.
core::Application App(core::Scope scope) {
  return core::Application{"zorvik", core::ApplicationKind::CLI, scope};
}

// A bare key covers its whole section, a dotted one a single member: of macos_codesign only the
// two keychain entries are listed, while identity and identifier_prefix are not.
const std::vector<std::string>& UntrustedKeys() {
  static const std::vector<std::string> kKeys{
      "hooks",                    // programs run around package changes
      "ca_cert",                  // extra trust roots for registry TLS
      "insecure_store",           // registry passwords kept in a plain file
      "signing",                  // which keys sign, the secret-store program and its configuration
      "macos_codesign.keychain",  // the keychain unlocked for signing
      "macos_codesign.keychain_password_file"  // the keychain's password
  };
  return kKeys;
}

// Replaces the whole Environment; a field left unset in env does not keep its earlier value.
void SetEnvironment(Environment env) { MutableEnvironment() = std::move(env); }
const Environment& CurrentEnvironment() { return MutableEnvironment(); }

// The layers are decoded together first. Only when that fails are they read again one at a time,
// to find the file to blame.
base::Result<Config> Load(const std::string& explicit_path, std::vector<base::Error>* unreadable) {
  base::Result<core::config::Resolver> r = SettingsResolver(explicit_path, unreadable);
  if (!r) return std::unexpected(r.error());
  Config c;
  base::Error err = core::config::LoadMerged(*r, c);
  if (!err) return c;
  // The merged text's lines are no file's: name the first layer that
  // cannot be read on its own, with its own line and value.
  if (base::Result<std::vector<core::config::Layer>> layers = core::config::ResolveAll(*r)) {
    for (const core::config::Layer& layer : *layers) {
      if (!layer.Exists) continue;
      // A file that has disappeared since the layers were listed reads as an empty Config and is
      // passed over.
      if (base::Result<Config> alone = readOptional(layer.Path); !alone) {
        return std::unexpected(base::Errorf("config: {}", alone.error()));
      }
    }
  }
  // Reached when the layers cannot be listed or each one decodes by itself; the error of the
  // merged text is then all there is to report.
  return std::unexpected(err);
}

base::Result<IgnoredKeys> IgnoredWorkingDirectoryKeys(const std::string& explicit_path) {
  base::Result<core::config::Resolver> r = SettingsResolver(explicit_path);
  if (!r) return std::unexpected(r.error());
  base::Result<std::vector<std::string>> keys = core::config::ExcludedWorkingDirectoryKeys(*r);
  if (!keys) return std::unexpected(keys.error());
  return IgnoredKeys{r->WorkingDirectoryPath(), std::move(*keys)};
}

// Takes the same PathsOptions as the settings resolver, so redirected directories apply to reading
// and writing alike.
base::Result<std::string> categoryPath(core::Scope scope) {
  base::Result<core::paths::Resolver> r =
      core::paths::New(App(scope), CurrentEnvironment().PathsOptions);
  if (!r) return std::unexpected(r.error());
  base::Result<std::string> dir = r->ConfigDir();
  if (!dir) return dir;
  return core::paths::JoinDirFile(*dir, kFilename);
}

// A missing file is an empty Config, which lets AddRegistries create the first one. Any other read
// error is returned, so a file that exists but cannot be read is not taken for an empty one and
// overwritten.
base::Result<Config> readOptional(const std::string& path) {
  base::Result<std::string> data = base::fs::ReadFile(path);
  if (!data) {
    if (base::fs::IsNotExist(data.error())) return Config{};
    return std::unexpected(data.error());
  }
  Config c;
  if (base::Error err = yaml::Unmarshal(*data, c)) {
    return std::unexpected(base::Errorf("parse {}: {}", path, err));
  }
  return c;
}

// The environment variable comes before the config, and "file" is the default. A variable set to
// the empty string counts as unset. With the variable at "quessa" and the config at "file" the
// result is "quessa"; an unknown name in the variable is an error even if the config holds a good
// one, and source tells the user which to correct.
base::Result<std::string> AutoSignKeys(const Config& c, const LookupFunc& lookup) {
  std::string value;
  std::string source;
  // An empty lookup must not be called, as std::function would throw; it means that no variable is
  // consulted.
  std::optional<std::string> env = lookup ? lookup("QOB_AUTO_SIGN_KEYS") : std::nullopt;
  if (env && !env->empty()) {
    value = *env;
    source = "$QOB_AUTO_SIGN_KEYS";
  } else if (c.Signing) {
    value = c.Signing->AutoSignKeys;
    source = "signing.auto_sign_keys";
  }
  if (value.empty()) return std::string("file");
  if (value == "file" || value == "quessa") return value;
  return std::unexpected(base::Errorf("{}: unknown auto-sign key store {} (want {} or {})", source,
                                      base::Quote(value), base::Quote("file"),
                                      base::Quote("quessa")));
}

// Only the two paths are expanded; identity and prefix are plain text. Expanding here and not at
// load keeps "~/" as the user wrote it in the Config that is printed or stored.
MacSignSettings MacSignConfig(const Config& c) {
  if (!c.MacOSCodesign) return {};
  return {c.MacOSCodesign->Identity, expandHome(c.MacOSCodesign->Keychain),
          expandHome(c.MacOSCodesign->KeychainPasswordFile), c.MacOSCodesign->IdentifierPrefix};
}

// Both levels are optional and the outer one has to be tested first. Bin and Config are returned
// as written.
Quessa QuessaSettings(const Config& c) {
  if (!c.Signing || !c.Signing->Quessa) return {};
  return *c.Signing->Quessa;
}

// Starts from the user's file and not from Load, whose result would copy settings of other layers
// into it. The path is returned so that the caller can name the file.
base::Result<std::string> AddRegistries(const std::vector<Registry>& entries) {
  base::Result<std::string> path = categoryPath(core::Scope::UserScope);
  if (!path) return path;
  base::Result<Config> c = readOptional(*path);
  if (!c) return std::unexpected(c.error());
  std::vector<Registry> merged;
  // A known name is replaced in place, a new one appended: a, b plus b, c gives a, b, c with the
  // new b. The whole entry is replaced, so one without a password drops the stored password. Names
  // repeated in the file itself collapse too, the last entry winning at the first one's position.
  auto add = [&merged](const Registry& r) {
    for (Registry& known : merged) {
      if (known.Name == r.Name) {
        known = r;
        return;
      }
    }
    merged.push_back(r);
  };
  for (const Registry& r : c->Registries) add(r);
  for (const Registry& r : entries) add(r);
  c->Registries = std::move(merged);
  if (base::Error err = writeUserConfig(*path, *c)) return std::unexpected(err);
  return path;
}

base::Result<std::string> RenameRegistry(const std::string& old_name, const std::string& new_name) {
  if (new_name.empty()) return std::unexpected(base::Errorf("new name must not be empty"));
  base::Result<std::string> path = categoryPath(core::Scope::UserScope);
  if (!path) return path;
  // Has to come before the search below, which would find the unchanged name and report it as
  // taken. Nothing is read or written in this case.
  if (old_name == new_name) return path;
  base::Result<Config> c = readOptional(*path);
  if (!c) return std::unexpected(c.error());
  bool found = false;
  // One pass answers both questions before anything is changed. A taken new name is reported even
  // when the old one does not exist.
  for (const Registry& r : c->Registries) {
    if (r.Name == new_name) {
      return std::unexpected(
          base::Errorf("a registry named {} already exists", base::Quote(new_name)));
    }
    found = found || r.Name == old_name;
  }
  if (!found) return std::unexpected(base::Errorf("no registry named {}", base::Quote(old_name)));
  // There is no break, because a file edited by hand may hold the old name more than once.
  for (Registry& r : c->Registries) {
    if (r.Name == old_name) r.Name = new_name;
  }
  if (base::Error err = writeUserConfig(*path, *c)) return std::unexpected(err);
  return path;
}

// The file may hold registry passwords, hence modes 0700 for the directory and 0600 for the file.
// The temporary name is built from the target's, ".x.yaml.tmp*" for "x.yaml", and lies in the same
// directory.
base::Error writeUserConfig(const std::string& path, const Config& c) {
  base::Result<base::fs::Root> dir = base::fs::Root::Create(base::path::Dir(path), 0700);
  if (!dir) return dir.error();
  const std::string name = base::path::Base(path);
  return dir->WriteFileAtomic(name, Marshal(c), "." + name + ".tmp*", 0600);
}

// The text is built from the fields alone, so comments and layout of a file read earlier are not
// carried over. It includes passwords; ToJSON is the form that can leave them out.
std::string Marshal(const Config& c) { return core::config::EmitYAML(ToNode(c), 4); }

// Follows the rules of ToNode on what is left out, so the output mirrors the file. show_secrets
// governs the registry password only; keychain_password_file is a path and is printed either way.
base::json::Value ToJSON(const Config& c, bool show_secrets) {
  base::json::Value obj = base::json::Value::object();
  if (!c.Registries.empty()) {
    base::json::Value list = base::json::Value::array();
    for (const Registry& r : c.Registries) {
      // A braced list whose elements are all pairs led by a string becomes an object, not an array
      // of arrays.
      base::json::Value entry = {{"name", r.Name}, {"registry", r.Registry}};
      base::json::PutIfNotEmpty(entry, "username", r.Username);
      // The key is missing altogether when secrets are hidden, so the output is the same as for an
      // entry without a password.
      if (show_secrets) base::json::PutIfNotEmpty(entry, "password", r.Password);
      list.push_back(std::move(entry));
    }
    obj["registries"] = std::move(list);
  }
  base::json::PutIfNotEmpty(obj, "ca_cert", c.CACert);
  if (c.InsecureStore) obj["insecure_store"] = *c.InsecureStore;
  if (c.Signing) {
    base::json::Value signing = base::json::Value::object();
    base::json::PutIfNotEmpty(signing, "auto_sign_keys", c.Signing->AutoSignKeys);
    if (c.Signing->Quessa) {
      base::json::Value quessa = base::json::Value::object();
      base::json::PutIfNotEmpty(quessa, "bin", c.Signing->Quessa->Bin);
      base::json::PutIfNotEmpty(quessa, "config", c.Signing->Quessa->Config);
      signing["quessa"] = std::move(quessa);
    }
    obj["signing"] = std::move(signing);
  }
  if (c.MacOSCodesign) {
    base::json::Value mac = base::json::Value::object();
    base::json::PutIfNotEmpty(mac, "identity", c.MacOSCodesign->Identity);
    base::json::PutIfNotEmpty(mac, "keychain", c.MacOSCodesign->Keychain);
    base::json::PutIfNotEmpty(mac, "keychain_password_file", c.MacOSCodesign->KeychainPasswordFile);
    base::json::PutIfNotEmpty(mac, "identifier_prefix", c.MacOSCodesign->IdentifierPrefix);
    obj["macos_codesign"] = std::move(mac);
  }
  if (!c.Hooks.empty()) {
    base::json::Value hooks = base::json::Value::object();
    for (const auto& [event, entries] : c.Hooks) {
      base::json::Value list = base::json::Value::array();
      for (const HookEntry& h : entries) {
        base::json::Value entry = base::json::Value::object();
        base::json::PutIfNotEmpty(entry, "match", h.Match);
        // Printed even when empty, unlike the optional keys around it.
        entry["run"] = StringsJSON(h.Run);
        base::json::PutIfNotEmpty(entry, "env", h.Env);
        base::json::PutIfNotEmpty(entry, "timeout", h.Timeout);
        list.push_back(std::move(entry));
      }
      hooks[event] = std::move(list);
    }
    obj["hooks"] = std::move(hooks);
  }
  return obj;
}

// Handles the prefix "~/" only; "~" alone and "~name/x" come back unchanged. With the home
// directory "/h", "~/keys/a" loses its first two characters and becomes "/h/keys/a".
std::string expandHome(const std::string& path) {
  if (!path.starts_with("~/")) return path;
  const Environment& env = CurrentEnvironment();
  // A Home function that is set replaces the HOME variable completely, even when it returns
  // nothing.
  std::optional<std::string> home = env.Home ? env.Home() : base::exec::Getenv("HOME");
  // With no home known the path keeps its "~/"; joining to an empty home would point somewhere
  // else.
  if (!home || home->empty()) return path;
  return base::path::Join({*home, std::string_view(path).substr(2)});
}

}  // namespace qob::config
