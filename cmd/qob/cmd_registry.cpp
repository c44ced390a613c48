// qob registry: the named registry contexts, all client-side.

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "cmd/qob/commands.hpp"
#include "cmd/qob/globals.hpp"
#include "cmd/qob/help.hpp"
#include "cmd/qob/helpers.hpp"
#include "cmd/qob/registries.hpp"
#include "core/base/json.hpp"
#include "core/base/quote.hpp"
#include "internal/cliutil/coded.hpp"
#include "internal/source/source.hpp"
#include "internal/store/home.hpp"

namespace qob::cmd::qob {
namespace {

// Keeps the named registry contexts stored under the home directory: each handler checks its
// arguments, makes its source calls and prints what changed. CmdRegistry is the way in; it answers
// help, hands user and zorvik on together with the context, and finds the other words in a table
// of handlers that all take the home directory and the remaining arguments. Rename stands outside
// that table because RenameRegistry may change a context, a zorvik.yaml entry or both, and returns
// a message beside its error. The text built here serves both as help and as the tail of the
// unknown-command error; its first line is padded to 39 columns.
std::string registryUsage() {
  return fmt::format(
      "usage: qob registry <command> ...\n\n"
      "Registries/contexts (client-side; resolved by push/pull/browse/cp/mv/etc.):\n"
      "{:<39}configure the hosted \"zorvik\" registry ({})\n"
      "  qob registry add [--default] [--prefix path] <name> <registry>\n"
      "  qob registry list [--json]\n"
      "  qob registry remove <name>\n"
      "  qob registry rename <old-name> <new-name>\n"
      "  qob registry use <name>\n"
      "  qob registry sync\n\n"
      "User administration on a tolvarn registry (within the caller's own admin\n"
      "scope: global or one organization):\n"
      "  qob registry zorvik user list [--json] [<registry>]\n"
      "  qob registry zorvik user add --password-stdin [--grant REPO:ACTIONS] [<registry>] "
      "<name>\n"
      "  qob registry zorvik user remove [<registry>] <name>\n"
      "  qob registry zorvik user password --password-stdin [<registry>] <name>\n"
      "  qob registry zorvik user grant --repo REPO --actions ACTIONS [<registry>] <name>\n"
      "  qob registry zorvik user revoke --repo REPO [<registry>] <name>\n\n"
      "  ACTIONS are pull, push, delete, admin and list. \"list\" only shows a\n"
      "  repository in tolvarn's public /api/packages (granted to \"anonymous\":\n"
      "  listed on the package index without being pullable anonymously).\n\n"
      "  \"zorvik\" is the fixed name of the tolvarn admin adapter, not a registry\n"
      "  name. <registry> is a registered name or a literal host and defaults to\n"
      "  the current context (\"qob registry use\").\n"
      "  Alias: \"qob registry user ...\" is the same as \"qob registry zorvik user ...\"\n"
      "  (kept for backward compatibility).",
      "  qob registry init", BootstrapRegistry());
}

// Parses the options of a subcommand that takes exactly want positional
// arguments; usage is its usage line.
base::Error parseExact(base::flags::FlagSet& fs, const Args& args, std::size_t want,
                       const std::string& usage) {
  if (base::Error err = ParseFlags(fs, args, usage)) return err;
  // Exact in both directions: with want at 0, a stray word after init or sync is a usage error
  // instead of being ignored.
  if (fs.NArg() != want) return UsageError(usage);
  return {};
}

// Can be run again without harm to an existing setup: a context that already has the bootstrap
// name is reported and left alone, even if it points to another registry address.
base::Error registryInit(const std::string& home, const Args& args) {
  base::flags::FlagSet fs("registry init");
  if (base::Error err = parseExact(fs, args, 0, "usage: qob registry init")) return err;
  const std::string name(kBootstrapContext);
  if (base::Result<source::Source> s = source::Get(home, name)) {
    PrintOut(s->Default
                 ? fmt::format("registry {} is already configured ({}) and current\n",
                               base::Quote(name), s->Registry)
                 : fmt::format("registry {} is already configured ({}); run \"qob registry use "
                               "{}\" to make it current\n",
                               base::Quote(name), s->Registry, name));
    return {};
  }
  base::Result<source::DefaultResult> current = source::Default(home);
  if (!current) return current.error();
  // The new context becomes current only where none is set yet. On a fresh home it is made
  // current; if another context is already in use, that one stays and the message names the
  // command to switch.
  bool make_current = !current->Found;
  if (base::Error err = source::Add(home, name, BootstrapRegistry(), "", make_current)) return err;
  PrintOut(make_current ? fmt::format("added registry {} ({}) as the current context\n", name,
                                      BootstrapRegistry())
                        : fmt::format("added registry {} ({}); run \"qob registry use {}\" to "
                                      "make it current\n",
                                      name, BootstrapRegistry(), name));
  return {};
}

base::Error registryAdd(const std::string& home, const Args& args) {
  base::flags::FlagSet fs("registry add");
  // Bool and String hand out references to values that parsing fills in, so they are read after
  // parseExact has returned and hold their defaults until then. They must not outlive fs.
  bool& make_default =
      fs.Bool("default", false, "make this the current context (see \"qob registry use\")");
  std::string& prefix = fs.String("prefix", "",
                                  "repository-path namespace under the registry (e.g. "
                                  "packages/zorvik), prepended for a relative reference");
  if (base::Error err = parseExact(
          fs, args, 2, "usage: qob registry add [--default] [--prefix path] <name> <registry>")) {
    return err;
  }
  const std::string& name = fs.Args()[0];
  const std::string& registry = fs.Args()[1];
  // An empty prefix stands for an option that was not given; source::Add receives it either way.
  if (base::Error err = source::Add(home, name, registry, prefix, make_default)) return err;
  PrintLine(fmt::format("added registry {} ({})", name, registry));
  return {};
}

base::Error registryList(const std::string& home, const Args& args) {
  base::flags::FlagSet fs("registry list");
  bool& json = fs.Bool("json", false, "machine-readable output");
  if (base::Error err = ParseFlags(fs, args, "usage: qob registry list [--json]")) return err;
  base::Result<std::vector<source::Source>> sources = source::List(home);
  if (!sources) return sources.error();
  if (json) {
    // Scripts can tell two empty cases apart: null means there is no contexts file at all, []
    // means the file is there but lists nothing. The table form below shows no rows for either.
    base::Result<bool> exists = source::FileExists(home);
    if (!exists) return exists.error();
    if (!*exists) return PrintJSON(nullptr);
    base::json::Value list = base::json::Value::array();
    for (const source::Source& s : *sources) {
      base::json::Value item = {{"name", s.Name}, {"registry", s.Registry}};
      // Optional keys are left out instead of being written empty: a context without a prefix that
      // is not current has just name and registry. A reader should treat a missing default as
      // false.
      base::json::PutIfNotEmpty(item, "prefix", s.Prefix);
      if (s.Default) item["default"] = true;
      list.push_back(item);
    }
    return PrintJSON(list);
  }
  std::vector<std::vector<std::string>> rows;
  for (const source::Source& s : *sources) {
    rows.push_back({s.Name, s.Registry, s.Prefix, s.Default ? "*" : ""});
  }
  return PrintTable({"NAME", "REGISTRY", "PREFIX", "CURRENT"}, rows);
}

// No option parsing here: the one argument goes to source::Remove as typed, so a name that begins
// with "-" can be removed.
base::Error registryRemove(const std::string& home, const Args& args) {
  if (args.size() != 1) return UsageError(std::string(kRegistryRemoveUsage));
  if (base::Error err = source::Remove(home, args[0])) return err;
  PrintLine("removed registry " + args[0]);
  return {};
}

// Takes its argument literally, like registryRemove, so a word that looks like an option is
// treated as a name.
base::Error registryUse(const std::string& home, const Args& args) {
  if (args.size() != 1) return UsageError(std::string(kRegistryUseUsage));
  if (base::Error err = source::Use(home, args[0])) return err;
  PrintLine("using registry " + args[0] + " as the current context");
  return {};
}

base::Error registrySync(const std::string& home, const Args& args) {
  base::flags::FlagSet fs("registry sync");
  if (base::Error err = parseExact(fs, args, 0, "usage: qob registry sync")) return err;
  // The result carries both an error and the added names. The error is tested first, so names are
  // printed only for a sync that went through.
  source::SyncResult synced = source::SyncFromRegistries(home, NamedRegistries());
  if (synced.Err) return synced.Err;
  std::string text;
  for (const std::string& name : synced.Added) text += AsLine("added registry " + name);
  // Empty text means that no name was added; the user then gets a hint about where registries come
  // from instead of silence.
  if (text.empty()) {
    text =
        "no new registries to add (see \"qob config show\" for what zorvik.yaml knows, or \"qob "
        "docker-config import\" to discover more)\n";
  }
  PrintOut(text);
  return {};
}

}  // namespace

// Returns copies in the order of the loaded configuration, so the caller may keep or change the
// list without touching the global one.
std::vector<source::NamedRegistry> NamedRegistries() {
  std::vector<source::NamedRegistry> out;
  for (const config::Registry& r : Globals().config.Registries) out.push_back({r.Name, r.Registry});
  return out;
}

// One name may exist as a context, as a zorvik.yaml entry, or as both, and each place that has it
// is renamed. Every return sets either the message or the error, never both.
RenameResult RenameRegistry(const std::string& old_name, const std::string& new_name) {
  base::Result<std::string> home = store::Home();
  if (!home) return {"", home.error()};
  // Any failed lookup counts as "no such context", whatever its cause.
  bool context = source::Get(*home, old_name).has_value();
  // Searches the configuration already loaded for this run, not the file itself.
  bool entry = std::ranges::any_of(Globals().config.Registries,
                                   [&](const config::Registry& r) { return r.Name == old_name; });
  if (!context && !entry) {
    return {"", cliutil::NotFoundf("no registry named {} (checked both contexts and zorvik.yaml)",
                                   base::Quote(old_name))};
  }
  if (context) {
    // The context goes first, and a failure stops before zorvik.yaml is touched, so both places
    // still carry the old name.
    if (base::Error err = source::Rename(*home, old_name, new_name)) return {"", err};
  }
  if (entry) {
    base::Result<std::string> renamed = config::RenameRegistry(old_name, new_name);
    // A failed entry rename is an error only when nothing else was done. If the context has
    // already been renamed, the half that worked is reported as a message that includes the
    // reason, and the error stays empty, so the command counts as successful.
    if (!renamed && !context) return {"", renamed.error()};
    if (!renamed) {
      return {fmt::format("renamed context {} to {}, but left the zorvik.yaml entry as-is: {}",
                          old_name, new_name, renamed.error()),
              {}};
    }
  }
  if (context && entry) {
    return {fmt::format("renamed {} to {} (context and zorvik.yaml entry)", old_name, new_name),
            {}};
  }
  // Exactly one of the two is true from here on: neither was refused at the top, and both has just
  // returned.
  if (context) return {fmt::format("renamed context {} to {}", old_name, new_name), {}};
  return {fmt::format("renamed zorvik.yaml entry {} to {}", old_name, new_name), {}};
}

base::Error CmdRegistry(const base::Context& ctx, const Args& args) {
  if (args.empty() || args[0] == "-h" || args[0] == "--help" || args[0] == "help") {
    PrintOut(registryUsage() + "\n");
    return {};
  }
  const std::string& word = args[0];
  Args rest(args.begin() + 1, args.end());
  // These two words work on a registry's accounts and need ctx, so they branch off before the home
  // directory is looked up.
  if (word == "user") return CmdRegistryUser(ctx, rest);
  if (word == "zorvik") return CmdRegistryZorvik(ctx, rest);
  using Handler = base::Error (*)(const std::string&, const Args&);
  // Handlers share one signature without ctx; ls and rm are second names for list and remove. A
  // handler added here should also get a line in registryUsage, which is written by hand.
  static const std::map<std::string, Handler, std::less<>> kHandlers = {
      {"init", registryInit}, {"add", registryAdd},       {"list", registryList},
      {"ls", registryList},   {"remove", registryRemove}, {"rm", registryRemove},
      {"use", registryUse},   {"sync", registrySync},
  };
  auto it = kHandlers.find(word);
  // Rename has to be let through by name because it is missing from the table. Other unknown words
  // fail here, before the home directory is asked for.
  if (it == kHandlers.end() && word != "rename") {
    return UsageError(
        fmt::format("unknown registry command {}\n\n{}", base::Quote(word), registryUsage()));
  }
  base::Result<std::string> home = store::Home();
  if (!home) return home.error();
  if (it != kHandlers.end()) return it->second(*home, rest);
  // Only rename gets this far, since every word in the table has returned above.
  if (rest.size() != 2) return UsageError(std::string(kRegistryRenameUsage));
  RenameResult renamed = RenameRegistry(rest[0], rest[1]);
  if (!renamed.message.empty()) PrintLine(renamed.message);
  return renamed.err;
}

}  // namespace qob::cmd::qob
