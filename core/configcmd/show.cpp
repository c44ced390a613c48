/*
 * Loads a program's settings and reports on them: printing the effective values, listing the
 * layers or validating the merged result. Load errors become a message on err and ExitProblem, but
 * show and layeredValidate first ask NoFileIsFine, and a missing file it accepts leads to a report
 * about the built-in defaults instead. show works in both modes through effective, while
 * layeredPath and layeredValidate need program.Layered to be set.
 */
#include "core/configcmd/show.hpp"

#include <fmt/format.h>

#include "core/configcmd/options.hpp"

namespace qob::core::configcmd {
namespace internal {
namespace {

// Picks what decides whether a key counts as used: the layered program's own function first, then
// a lookup in the schema, and with neither an empty function. The lambda copies only the schema
// pointer, so the schema must outlive it.
UsedFunc usedFunc(const Spec& program) {
  if (program.Layered && program.Layered->Used) return program.Layered->Used;
  if (program.Schema == nullptr) return nullptr;
  const config::Schema* schema = program.Schema;
  return [schema](std::string_view key) { return KnownKey(schema, key); };
}

}  // namespace

void Print(base::Writer& w, const std::string& text) { (void)w.Write(text + "\n"); }

// An explicit path makes a missing file an error even for an optional program, since the user
// asked for that very file.
bool NoFileIsFine(const Spec& program, const std::string& explicit_path, const base::Error& err) {
  return program.Optional && explicit_path.empty() && base::Is(err, ErrNotFound);
}

int reportDefaults(const Spec& program, const std::function<base::Error()>& check,
                   base::Writer& out, base::Writer& err) {
  // The defaults can fail their own check, so having no file may still end in ExitProblem.
  if (check) {
    if (base::Error e = check()) {
      Print(err, fmt::format("{}: no configuration file, and the built-in defaults are invalid: {}",
                             program.Name, e));
      return ExitProblem;
    }
  }
  Print(out, fmt::format("no configuration file found -- {} runs on its built-in defaults "
                         "(\"{} config path\" lists the locations)",
                         program.Name, program.Name));
  return ExitOK;
}

base::Result<Effective> effective(const Spec& program, const std::string& explicit_path) {
  if (program.Layered) return program.Layered->Load(explicit_path);
  base::Result<config::Layer> layer = Find(program, explicit_path);
  if (!layer) return std::unexpected(layer.error());
  base::Result<config::Map> tree = config::ReadFile(layer->Path);
  if (!tree) return std::unexpected(tree.error());
  // Merge gets a single layer here and supplies the origins, so the file mode fills the same
  // Effective that a layered Load returns.
  config::Merged merged = config::Merge({{layer->Path, std::move(*tree)}});
  Effective e;
  e.Name = program.Name;
  e.Layers = {{layer->Path, layer->Path, paths::String(layer->Source), true}};
  e.Merged = std::move(merged.Tree);
  e.Origins = std::move(merged.Origins);
  return e;
}

int show(const Spec& program, const std::string& explicit_path,
         const std::vector<std::string>& args, base::Writer& out, base::Writer& err) {
  bool json = false;
  bool show_secrets = false;
  base::flags::FlagSet flags(program.Name + " config show");
  flags.BoolVar(json, "json", false, "print a JSON array of {key, value, source, used}");
  flags.BoolVar(show_secrets, "show-secrets", false, "print secret values instead of <redacted>");
  // Options are read before any settings, so help and option errors do not depend on a readable
  // file. Zero is a final code too (help), hence the test for >= 0 and not > 0.
  if (int code = internal::parseOptions(flags, args, internal::kShowOptions, err); code >= 0) {
    return code;
  }
  base::Result<Effective> e = effective(program, explicit_path);
  if (!e) {
    if (NoFileIsFine(program, explicit_path, e.error())) {
      Print(out, fmt::format("no configuration file found -- {} runs on its built-in defaults",
                             program.Name));
      return ExitOK;
    }
    Print(err, fmt::format("{} config show: {}", program.Name, e.error()));
    return ExitProblem;
  }
  if (base::Error write_err = Show(*e, out, usedFunc(program), json, show_secrets)) {
    Print(err, fmt::format("{} config show: {}", program.Name, write_err));
    return ExitProblem;
  }
  return ExitOK;
}

int layeredPath(const Spec& program, const std::string& explicit_path, base::Writer& out,
                base::Writer& err) {
  base::Result<std::vector<LayerInfo>> layers = program.Layered->Layers(explicit_path);
  if (!layers) {
    Print(err, fmt::format("{} config path: {}", program.Name, layers.error()));
    return ExitProblem;
  }
  bool any = false;
  for (const LayerInfo& layer : *layers) {
    Print(out, fmt::format("{} {}  ({}, {})", layer.Exists ? "*" : " ", layer.Name, layer.Source,
                           layer.Exists ? "used" : "missing"));
    // A missing layer is no failure; any only decides whether the hint about config create is
    // printed.
    any = any || layer.Exists;
  }
  if (!any) {
    Print(out, fmt::format("no configuration file found -- \"{} config create\" writes one",
                           program.Name));
  }
  return ExitOK;
}

int layeredValidate(const Spec& program, const std::string& explicit_path, base::Writer& out,
                    base::Writer& err) {
  const configcmd::Layered& layered = *program.Layered;
  base::Result<Effective> e = layered.Load(explicit_path);
  if (!e) {
    if (!NoFileIsFine(program, explicit_path, e.error())) {
      Print(err, fmt::format("{} config validate: {}", program.Name, e.error()));
      return ExitProblem;
    }
    std::function<base::Error()> check;
    // Capturing layered by reference is enough because reportDefaults calls check before this
    // function returns.
    if (layered.Validate) check = [&layered] { return layered.Validate(""); };
    return reportDefaults(program, check, out, err);
  }
  base::Result<std::vector<UnknownKey>> unknown = UnknownIn(program, *e);
  if (!unknown) {
    Print(err, fmt::format("{} config validate: {}", program.Name, unknown.error()));
    return ExitProblem;
  }
  // Unknown keys are only warnings: they leave the exit code to the validation below.
  for (const UnknownKey& k : *unknown) {
    Print(out,
          fmt::format("warning: unknown option {} ({}, line {}), ignored -- the default applies",
                      k.Key, k.Layer, k.Line));
  }
  if (layered.Validate) {
    base::Result<std::string> merged = e->YAML();
    // A failure to turn the merged settings into YAML is reported just like a failed validation.
    base::Error v = merged ? layered.Validate(*merged) : merged.error();
    if (v) {
      Print(err, fmt::format("{} config validate: {}: {}", program.Name, e->Describe(), v));
      return ExitProblem;
    }
  }
  Print(out, fmt::format("{}: valid", e->Describe()));
  return ExitOK;
}

}  // namespace internal

base::Result<std::vector<UnknownKey>> UnknownIn(const Spec& program, const Effective& e) {
  if (program.Layered && program.Layered->Unknown) return program.Layered->Unknown(e);
  std::vector<UnknownKey> out;
  if (program.Schema == nullptr) return out;
  // Layers are walked from last to first, so the keys of the last layer lead the list.
  for (auto it = e.Layers.rbegin(); it != e.Layers.rend(); ++it) {
    if (!it->Exists) continue;
    base::Result<std::vector<UnknownKey>> keys = UnknownKeysFile(it->Path, program.Schema);
    // One file that fails to read ends the search, and keys already found in other layers are
    // dropped.
    if (!keys) return std::unexpected(keys.error());
    for (UnknownKey& k : *keys) {
      k.Layer = it->Name;
      out.push_back(std::move(k));
    }
  }
  return out;
}

}  // namespace qob::core::configcmd
