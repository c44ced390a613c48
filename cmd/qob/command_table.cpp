// The table of the qob program's commands (command_record.hpp), in the
// order of the general usage. A command is added here and nowhere else:
// dispatch, help, the store lock and completion read this table.

#include <fmt/format.h>

#include "cmd/qob/command_record.hpp"
#include "cmd/qob/help.hpp"
#include "cmd/qob/helpers.hpp"
#include "core/configcmd/configcmd.hpp"
#include "core/version/version.hpp"
#include "internal/cliutil/coded.hpp"
#include "internal/version/version.hpp"

namespace qob::cmd::qob {
namespace {

// Adapts a command function that takes only its arguments to the table's CommandFunc shape, which
// also passes a context. CmdInit, CmdList and CmdConfig are declared without a context and need
// this wrapper; functions such as CmdBuild that take both parameters go into the table as they
// are.
CommandFunc Plain(base::Error (*fn)(const Args&)) {
  // The function pointer is captured by value, so the lambda stays valid after Plain has returned.
  // The context parameter is unnamed and goes no further: a command that has to see it must be
  // declared with a context and entered without Plain.
  return [fn](const base::Context&, const Args& args) { return fn(args); };
}

// Binds a command word to CmdPush, which push, release and publish share. CmdPush learns the word
// from here and not from the word that was dispatched, so the string given must match the entry's
// name: the "release" entry holds Push("release").
CommandFunc Push(const std::string& word) {
  // The word is captured by copy because the lambda lives in the table for the rest of the
  // process, while the string behind the reference parameter is a temporary of Build. A capture by
  // reference would dangle.
  return [word](const base::Context& ctx, const Args& args) { return CmdPush(ctx, word, args); };
}

// Adapts the shared version runner to a table command: it gathers the build's values, lets the
// runner handle the arguments and write to the program's two streams, and turns the integer it
// returns into an error.
base::Error CmdVersion(const base::Context&, const Args& args) {
  version::Info v = version::Get();
  core::version::Info info{
      .Program = "qob", .Version = v.Version, .Commit = v.Commit, .BuildDate = v.BuildDate};
  // The code is kept in a variable so that both streams are flushed before the function returns,
  // whether the run succeeded or failed.
  int code = core::version::Run(info, args, Stdout(), Stderr());
  (void)Stdout().Flush();
  (void)Stderr().Flush();
  // Zero becomes the empty error, which means success. Any other code travels inside ExitStatus
  // together with ErrSilent, the marker for a failure that has already been printed, so a code of
  // 2 sets the exit status without a second message.
  return code == 0 ? base::Error() : cliutil::ExitStatus(code, ErrSilent);
}

// qob help: the general usage; with a command's words, that command's
// help, as if they were followed by --help.
base::Error CmdHelp(const base::Context& ctx, const Args& args) {
  // args.empty() has to be tested first, since args[0] does not exist for a bare "qob help". The
  // help spellings must end here too: they name this very command, so "qob help help" would
  // otherwise be dispatched as "help --help", arrive here with "--help" and be dispatched again
  // without end.
  if (args.empty() || args[0] == "help" || args[0] == "-h" || args[0] == "--help") {
    Usage();
    return {};
  }
  // A copy, because args is const and the option has to be appended. "qob help trust key" arrives
  // as {"trust", "key"} and becomes {"trust", "key", "--help"}, the same list that typing "qob
  // trust key --help" gives.
  Args asked = args;
  asked.push_back("--help");
  // Help known without running the command is tried first and ends the call with success. An empty
  // optional means that there is none for these words, and only then does control go on to
  // Dispatch, where the command answers for itself.
  if (std::optional<std::string> help = CommandHelp(asked)) {
    PrintOut(*help);
    return {};
  }
  // A command's option parser answers --help before it does anything, so
  // the command runs without the store lock for it.
  return Dispatch(ctx, asked);
}

// Options written as typed; a trailing "=" marks one that takes a value.
std::vector<Flag> Flags(std::initializer_list<std::string_view> typed) {
  // Turns the compact spelling used throughout the table into Flag records, in the order typed.
  // Each name is copied into a string of its own, so the records do not depend on the views passed
  // in.
  std::vector<Flag> out;
  for (std::string_view f : typed) {
    // "--file=" has 7 characters, so substr(0, 6) stores "--file" as kValue, while "--json" is
    // stored whole as kSwitch. The test also guarantees at least one character, so size() - 1
    // cannot wrap around. Short options follow the same rule: "-o=" becomes "-o" with a value.
    if (f.ends_with('=')) {
      out.push_back({std::string(f.substr(0, f.size() - 1)), Flag::Kind::kValue});
    } else {
      out.push_back({std::string(f), Flag::Kind::kSwitch});
    }
  }
  return out;
}

// A subcommand with these options and argument completion.
Command Sub(std::string name, std::vector<Flag> flags = {},
            Completes completes = Completes::kNothing) {
  // Fields not named here keep the defaults of Command. No run function is set: the function of
  // the top-level entry receives the subcommand's word among its arguments, as CmdTrust does for
  // "keygen". The parameters are taken by value and moved, so temporaries from Flags are not
  // copied again.
  return Command{.name = std::move(name), .flags = std::move(flags), .completes = completes};
}

// A subcommand that changes the store.
Command Changing(Command sub) {
  // changes_store holds a predicate over the arguments, and this one marks the subcommand whatever
  // options follow. "cache prune" is therefore marked even when --dry-run is given; a subcommand
  // that should depend on its options needs a predicate of its own, as pin and apply have.
  sub.changes_store = AlwaysChangesStore;
  // Taking the command by value and returning it lets this wrapper nest with the others directly
  // inside an initializer list, where no statement could modify an element afterwards.
  return sub;
}

// Adds a second word for a subcommand and leaves its name as the main one. Aliases already present
// are kept, so the wrapper can be applied more than once to give several.
Command WithAlias(Command sub, std::string alias) {
  sub.aliases.push_back(std::move(alias));
  return sub;
}

// pin sets a pin when some argument is no option (or empty); with options
// only it lists the pins.
bool PinSets(const Args& rest) {
  // The whole list is scanned, so the position of the options does not matter: {"--json"} gives
  // false, and both {"tool"} and {"--json", "tool"} give true.
  for (const std::string& a : rest) {
    // The empty test has to come before a[0] so that the first character is read only where there
    // is one. A lone "-" counts as an option here, unlike in ApplyChanges, where it ends the
    // options.
    if (a.empty() || a[0] != '-') return true;
  }
  // An empty list also ends here, so a bare "qob pin" counts as listing and not as a change.
  return false;
}

// apply changes the store unless --dry-run is among its options; the
// options end at "--" and at the first argument that is not one, as the
// option parser sees them.
bool ApplyChanges(const Args& rest) {
  // Order matters in this scan, unlike in PinSets: {"--dry-run", "plan"} gives false, but {"plan",
  // "--dry-run"} gives true, because the loop stops at "plan" and never sees the option behind it.
  // If the option parser changes where it stops, this loop must change with it.
  for (const std::string& a : rest) {
    // "--" needs its own test because it has two characters and starts with a dash, so the other
    // two conditions would let it pass as an option. The size test catches the empty string and a
    // lone "-", and it must stand before a[0] because an empty string has no first character.
    if (a == "--" || a.size() < 2 || a[0] != '-') break;
    // Only this exact spelling, met before the options end, makes the run a non-changing one.
    if (a == "--dry-run") return false;
  }
  // True is the default: no arguments, a file name first or other options alone all count as
  // changing the store. A doubtful case therefore errs towards treating the run as a change.
  return true;
}

// A help text: the usage line, a blank line, the lines that follow.
std::string HelpText(std::string_view usage, std::string_view rest = "") {
  // The two line breaks are added here, so the usage constant should not end in one of its own,
  // while rest must bring its final line break. With rest left out the result is the usage line
  // followed by an empty line.
  return fmt::format("{}\n\n{}", usage, rest);
}

// The help of the subcommands that read no options.
constexpr std::string_view kLiteralNames =
    "the arguments are taken as they are: a name may begin with \"-\"\n";

// A subcommand without options, or a family of subcommands, whose help the
// table gives.
Command WithHelp(Command sub, std::string help) {
  // Sets only the help and leaves the name, flags and nested subcommands as they were, so it fits
  // both a single subcommand and a whole family. Any earlier help text is replaced, not extended.
  sub.help = std::move(help);
  return sub;
}

// The user administration of "registry user" and "registry zorvik user".
Command UserFamily() {
  // Built by a function because the table holds the family at two places, directly under
  // "registry" and again under "registry zorvik"; each call gives an independent copy, and an edit
  // here reaches both. Of the subcommands only "remove" gets its help from the table, as it takes
  // no options. None is marked as changing the store.
  return WithHelp(Command{.name = "user",
                          .subcommands = {Sub("list", Flags({"--json"})),
                                          Sub("add", Flags({"--grant=", "--password-stdin"})),
                                          WithHelp(Sub("remove"), HelpText(kRegistryUserRemoveUsage,
                                                                           kLiteralNames)),
                                          Sub("password", Flags({"--password-stdin"})),
                                          Sub("grant", Flags({"--actions=", "--repo="})),
                                          Sub("revoke", Flags({"--repo="}))}},
                  HelpText(kRegistryUserUsage,
                           "the users of a tolvarn registry (\"qob registry zorvik user "
                           "<command> --help\" shows one)\n"));
}

// Derives the subcommands of config from the runner's word list, so a word added there appears in
// the table without an edit here. The list gives words only; their options have to be supplied in
// this function.
std::vector<Command> ConfigCommands() {
  // "show" is the program's own (the runner's word list holds it too); the
  // runner's other words follow.
  std::vector<Command> subs = {Sub("show", Flags({"--json", "--show-secrets"}))};
  // The runner's order is kept behind "show". If its list were create, show, validate, the result
  // would be show, create, validate.
  for (const std::string& word : core::configcmd::Subcommands) {
    // A word that takes options needs a branch of its own. Without one it falls through to the
    // last branch and is listed, but with no flags.
    if (word == "create") {
      subs.push_back(Sub(word, Flags({"--force", "--full", "--minimal", "--output="})));
    } else if (word == "upgrade") {
      subs.push_back(Sub(word, Flags({"--write"})));
    } else if (word != "show") {
      // "show" is skipped because it was already placed at the front with its options; adding it
      // again would leave a second entry of the same name without flags.
      subs.push_back(Sub(word));
    }
  }
  return subs;
}

// Assembles the table section by section. The entries use designated initializers, which C++
// requires in the order of the struct's members, so a field added to an entry must go in its
// proper place: name first, summary before help and flags, run last. Fields left out keep their
// defaults. The entries that set help_anywhere are ones that list no flags and carry a help text
// here.
std::vector<Section> Build() {
  // Shared by the commands and subcommands whose only option is --json. Each use copies the
  // vector, so an entry owns its flags and a change to this line affects all of those entries.
  const std::vector<Flag> json = Flags({"--json"});
  std::vector<Section> table;

  // Building and inspecting packages. Every spelling of an option is a flag of its own, so build
  // lists both "-v" and "--verbose". The help of installer covers only the family and points to
  // "installer build --help" for the options, so the flags of its subcommand are not described in
  // the text here.
  table.push_back(
      {"Package authoring:",
       {
           {.name = "init",
            .summary = "write a starter Duzerazuvi recipe (--template, --list)",
            .flags = Flags({"--list", "--name=", "--template=", "--type="}),
            .run = Plain(CmdInit)},
           {.name = "build",
            .summary = "build the recipe into bundles, one per platform (--check: validate only)",
            .flags = Flags({"--check", "--file=", "--json", "--no-cache",
                            "--output=", "--platform=", "-v", "--verbose"}),
            .run = CmdBuild},
           {.name = "inspect",
            .summary = "verify and show a local bundle manifest",
            .help = "usage: qob inspect [bundle-dir]\n\nverify and show a local bundle manifest "
                    "(default: the current directory)\n",
            .help_anywhere = true,
            .completes = Completes::kFiles,
            .run = Plain(CmdInspect)},
           {.name = "installer",
            .summary = "build packed product installers from the recipe's installer section",
            .help = "usage: qob installer build [options]\n\nbuild packed product installers "
                    "from the recipe's installer section (\"qob installer build --help\" lists "
                    "the options)\n",
            .subcommands = {Sub("build", Flags({"--file=", "--from=", "--installer=", "--output=",
                                                "--platform=", "--qob=", "--version="}))},
            .run = CmdInstaller},
       }});

  // The options that push, release and publish have in common. An option added here appears in all
  // three, so CmdPush must accept it for each of the words.
  const std::vector<Flag> push_flags =
      Flags({"--attest=", "--no-sign", "--tag=", "-v", "--verbose"});
  // Joins the shared flags with those of one command. The first list is taken by value, so
  // push_flags itself stays unchanged and can be used for the next entry.
  auto with = [](std::vector<Flag> flags, std::vector<Flag> more) {
    // The command's own flags go behind the shared ones: push gets the five of push_flags and then
    // "--descriptor-out", six in all, while release adds "--descriptor" and publish adds "--file".
    flags.insert(flags.end(), more.begin(), more.end());
    return flags;
  };
  // Commands that talk to registries or manage access to them. None sets changes_store, not even
  // pull, which writes to a directory. Under registry, the subcommands without options (remove,
  // rename and use) carry their usage lines here together with the note that names are taken
  // literally. UserFamily appears twice, so "registry user" and "registry zorvik user" offer the
  // same words.
  table.push_back(
      {"Registry (generic OCI, works with tolvarn/Nexus/Harbor/GHCR/distribution):",
       {
           {.name = "login",
            .summary = "store credentials for a registry",
            .flags = Flags({"--insecure-store", "--password-stdin", "-u=", "--username="}),
            .run = CmdLogin},
           {.name = "logout",
            .summary = "remove stored credentials for a registry",
            .help = "usage: qob logout [<registry>]\n\nremove stored credentials for a registry "
                    "(default: the current context's)\n",
            .help_anywhere = true,
            .run = CmdLogout},
           {.name = "push",
            .summary = "push a bundle (or image layout) to a reference, auto-signed",
            .flags = with(push_flags, Flags({"--descriptor-out="})),
            .run = Push("push")},
           {.name = "release",
            .summary = "combine pushed variants under one tag (multi-platform index)",
            .flags = with(push_flags, Flags({"--descriptor="})),
            .run = Push("release")},
           {.name = "publish",
            .summary = "push the build output of the recipe here, signed, in one step",
            .flags = with(push_flags, Flags({"--file="})),
            .run = Push("publish")},
           {.name = "pull",
            .summary = "download a package into a directory, checked against the trust policy",
            .flags = Flags({"--output=", "--platform="}),
            .run = CmdPull},
           {.name = "search",
            .summary = "list the repositories of a registry",
            .flags = Flags({"--json", "--query="}),
            .run = CmdSearch},
           {.name = "browse",
            .summary = "explore a registry's repositories and tags",
            .flags = Flags({"--all", "--attestations", "--details", "--gui", "--json", "--summary",
                            "--theme=", "--tui"}),
            .run = CmdBrowse},
           {.name = "cp", .summary = "copy a tag or digest to another reference", .run = CmdCopy},
           {.name = "mv",
            .summary = "move a tag to another reference",
            .flags = json,
            .run = CmdMove},
           {.name = "tag",
            .summary = "add tags to a pushed reference",
            .flags = json,
            .run = CmdTag},
           {.name = "registry",
            .summary = "manage named registry contexts (and tolvarn administration)",
            .subcommands = {Sub("init"), Sub("add", Flags({"--default", "--prefix="})),
                            WithAlias(WithHelp(Sub("remove"),
                                               HelpText(kRegistryRemoveUsage, kLiteralNames)),
                                      "rm"),
                            WithHelp(Sub("rename"), HelpText(kRegistryRenameUsage, kLiteralNames)),
                            WithHelp(Sub("use"), HelpText(kRegistryUseUsage, kLiteralNames)),
                            Sub("sync"), WithAlias(Sub("list", json), "ls"), UserFamily(),
                            WithHelp(Command{.name = "zorvik", .subcommands = {UserFamily()}},
                                     HelpText(kRegistryUserUsage))},
            .run = CmdRegistry},
       }});

  // The only section whose entries set changes_store. Commands such as install use the fixed
  // predicate, pin and apply decide from their arguments, and profile, plan, setup and cache leave
  // the command unmarked and mark single subcommands instead, so "profile list" is not a change
  // but "profile create" is. "plan apply" is marked without condition and lists no --dry-run,
  // whereas the top-level apply lists it and asks ApplyChanges. That top-level entry also has no
  // summary.
  table.push_back(
      {"Install and local state:",
       {
           {.name = "install",
            .summary = "install a package from a registry and make it active",
            .flags =
                Flags({"--force", "--move", "--platform=", "--profile=", "--progress=", "--trust"}),
            .changes_store = AlwaysChangesStore,
            .run = CmdInstall},
           {.name = "remove",
            .aliases = {"rm", "uninstall"},
            .summary = "uninstall a package, or one version of it",
            .help = "usage: qob remove <name>[@<version>]   (aliases: rm, uninstall)\n\n"
                    "uninstall a package: one version (also written \"<name> <version>\"), or "
                    "every installed version of it\n",
            .help_anywhere = true,
            .changes_store = AlwaysChangesStore,
            .completes = Completes::kPackages,
            .run = CmdRemove},
           {.name = "list",
            .aliases = {"ls"},
            .summary = "show installed packages and deployments",
            .flags = Flags({"--json", "-w", "--wide"}),
            .run = Plain(CmdList)},
           {.name = "available",
            .summary = "show the versions a registry offers for a package",
            .flags = Flags({"--all", "--json"}),
            .run = CmdAvailable},
           {.name = "update",
            .summary = "check the registries for newer versions",
            .run = CmdUpdate},
           {.name = "outdated",
            .summary = "show installed packages with a newer version",
            .flags = json,
            .completes = Completes::kPackages,
            .run = CmdOutdated},
           {.name = "upgrade",
            .summary = "upgrade one or all installed packages and deployments",
            .flags = Flags({"--progress=", "--prune", "--trust"}),
            .changes_store = AlwaysChangesStore,
            .completes = Completes::kPackages,
            .run = CmdUpgrade},
           {.name = "use",
            .summary = "switch the active version of a package in a profile",
            .flags = Flags({"--profile="}),
            .changes_store = AlwaysChangesStore,
            .completes = Completes::kPackages,
            .run = Plain(CmdUse)},
           {.name = "pin",
            .summary = "hold a package at a version (no argument: list pins)",
            .flags = json,
            .changes_store = PinSets,
            .completes = Completes::kPackages,
            .run = Plain(CmdPin)},
           {.name = "unpin",
            .summary = "release a pin",
            .help = "usage: qob unpin <name>\n\nrelease a pin so upgrade may move the package "
                    "again\n",
            .help_anywhere = true,
            .changes_store = AlwaysChangesStore,
            .completes = Completes::kPackages,
            .run = Plain(CmdUnpin)},
           {.name = "link",
            .summary = "link an installed version into a profile",
            .flags = Flags({"--force", "--profile="}),
            .changes_store = AlwaysChangesStore,
            .completes = Completes::kPackages,
            .run = Plain(CmdLink)},
           {.name = "profile",
            .summary = "list, create and remove profiles",
            .help = "usage: qob profile <command> ...\n\n"
                    "  list [--json]               profiles and their roots\n"
                    "  create --root <dir> <name>  a profile that links into <dir>/bin and "
                    "<dir>\n"
                    "  remove <name>               forget a profile's root\n",
            .subcommands = {Sub("list", json), Changing(Sub("create", Flags({"--root="}))),
                            Changing(Sub("remove"))},
            .run = Plain(CmdProfile)},
           {.name = "prune",
            .summary = "remove versions that no profile uses",
            .flags = Flags({"--dry-run"}),
            .changes_store = AlwaysChangesStore,
            .completes = Completes::kPackages,
            .run = Plain(CmdPrune)},
           {.name = "deploy",
            .summary = "copy a package's payload into a directory of your choice",
            .flags = Flags({"--force", "--platform=", "--remove", "--target="}),
            .changes_store = AlwaysChangesStore,
            .run = CmdDeploy},
           {.name = "deployments",
            .summary = "list deployments",
            .flags = json,
            .run = Plain(CmdDeployments)},
           {.name = "undeploy",
            .summary = "remove a deployment",
            .flags = Flags({"--all", "--target="}),
            .changes_store = AlwaysChangesStore,
            .run = Plain(CmdUndeploy)},
           {.name = "plan",
            .summary = "plan files: desired installs and deployments, reviewed and applied",
            .help = PlanUsage(),
            .subcommands = {Sub("create", Flags({"--container", "--force", "--full", "--name="})),
                            Sub("validate", json, Completes::kFiles),
                            Sub("diff", Flags({"--json", "--no-remove"}), Completes::kFiles),
                            Changing(
                                Sub("apply", Flags({"--json", "--no-remove"}), Completes::kFiles)),
                            Sub("list", json)},
            .run = CmdPlan},
           {.name = "apply",
            .flags = Flags({"--dry-run", "--json", "--no-remove"}),
            .changes_store = ApplyChanges,
            .completes = Completes::kFiles,
            .run = CmdApply},
           {.name = "setup",
            .summary = "review and perform the install operations packages declare",
            .help = "usage: qob setup <command> [name]\n\n"
                    "  plan [--json] [name]                     show the install operations "
                    "installed packages declare\n"
                    "  apply [--yes] [--force] [--trust] [name] perform them (needs a trust rule "
                    "granting the operation)\n",
            .subcommands = {Sub("plan", json, Completes::kPackages),
                            Changing(Sub("apply", Flags({"--force", "--trust", "--yes"}),
                                         Completes::kPackages))},
            .run = CmdSetup},
           {.name = "cache",
            .summary = "show and prune the store and blob cache",
            .help = "usage: qob cache <command> ...\n\n"
                    "  status [--json]              show the store and cache locations and sizes\n"
                    "  prune [--dry-run] [--json]   remove unreferenced store entries and cached "
                    "blobs, and\n"
                    "                               what interrupted installs and pulls left\n",
            .subcommands = {Sub("status", json),
                            Changing(Sub("prune", Flags({"--all", "--dry-run", "--json",
                                                         "--older-than="})))},
            .run = Plain(CmdCache)},
           {.name = "tui",
            .summary = "browse installed packages and registries in the terminal",
            .flags = Flags({"--theme="}),
            .run = CmdTUI},
           {.name = "gui",
            .summary = "start the desktop UI",
            .flags = Flags({"--theme="}),
            .run = CmdGUI},
           {.name = "serve",
            .summary = "serve the web UI and JSON API on loopback",
            .flags = Flags(
                {"--allow-root", "--allowed-host=", "--base-path=", "--insecure-http",
                 "--listen=", "--public-url=", "--shutdown-timeout=", "--tls-cert=", "--tls-key="}),
            .subcommands = {Sub("token", Flags({"--rotate", "--url="}))},
            .run = CmdServe},
       }});

  // Holds the deepest nesting of the table: trust contains the families key, policy and
  // known-keys, which are Commands with subcommands and a help text of their own, so "trust policy
  // require" is three words deep. In attest the main word is "rm" with "remove" as its alias, the
  // reverse of registry. config alone in this section clears needs_settings, as it creates and
  // upgrades the settings file itself.
  table.push_back(
      {"Trust and administration:",
       {
           {.name = "trust",
            .summary = "signing keys, signatures, known keys and the trust policy",
            .help = "usage: qob trust <command> ...\n\n"
                    "  keygen [--password-stdin] <key-file|secret://name>\n"
                    "  sign --key path|secret://name [--password-stdin] [--signer name] "
                    "<reference>\n"
                    "  verify [--json] <reference>\n"
                    "  key export [--format pem|minisign] [-o file] [--password-stdin] <key>\n"
                    "  key import [-o file.pub] <pem-file|->\n"
                    "  policy <show|require|allow|disallow> ...\n"
                    "  known-keys <show|add|remove|forget> ...\n",
            .subcommands =
                {Sub("keygen", Flags({"--password-stdin"})),
                 Sub("sign", Flags({"--key=", "--password-stdin", "--signer="})),
                 Sub("verify", json),
                 WithHelp(
                     Command{.name = "key",
                             .subcommands = {Sub("export",
                                                 Flags({"--format=", "-o=", "--password-stdin"})),
                                             Sub("import", Flags({"-o="}), Completes::kFiles)}},
                     HelpText(
                         kTrustKeyUsage,
                         "  export [--format pem|minisign] [-o file] [--password-stdin] <key>\n"
                         "  import [-o file.pub] <pem-file|->\n")),
                 WithHelp(
                     Command{
                         .name = "policy",
                         .subcommands =
                             {Sub("show", json),
                              WithHelp(
                                  Sub("require"),
                                  HelpText(kTrustRequireUsage,
                                           "require a signature on every "
                                           "package (on) or not (off)\n")),
                              Sub("allow",
                                  Flags({"--capability=", "--key=", "--namespace=", "--type="})),
                              Sub("disallow", Flags({"--capability=", "--namespace="}))}},
                     HelpText(kTrustPolicyUsage,
                              "(\"qob trust policy <command> --help\" shows "
                              "one)\n")),
                 WithHelp(Command{.name = "known-keys",
                                  .subcommands = {Sub("show", json),
                                                  Sub("add", Flags({"--signer="})), Sub("remove"),
                                                  Sub("forget")}},
                          HelpText(kKnownKeysUsage,
                                   "(\"qob trust known-keys <command> --help\" "
                                   "shows one)\n"))},
            .run = CmdTrust},
           {.name = "attest",
            .summary = "attach, list, show, verify and remove attestations",
            .help = std::string(AttestUsage()),
            .subcommands = {Sub("add", Flags({"--file=", "--json", "--key=", "--no-sign",
                                              "--password-stdin", "--platform=", "--type="})),
                            WithAlias(Sub("list",
                                          Flags({"--json", "--platform=", "--type=", "--verify"})),
                                      "ls"),
                            Sub("show", Flags({"--json", "-o=", "--platform=", "--predicate",
                                               "--summary", "--type="})),
                            Sub("verify", Flags({"--allow-unsigned", "--json",
                                                 "--key=", "--platform=", "--type="})),
                            WithAlias(Sub("rm", Flags({"--platform=", "--yes"})), "remove")},
            .run = CmdAttest},
           {.name = "docker-config",
            .summary = "list and import container-tool registry credentials",
            .help = "usage: qob docker-config <command> ...\n\n"
                    "  list [--json]      the registries of the container tools' configuration\n"
                    "  import [registry]  copy their credentials into qob's store\n"
                    "  helpers [--json]   the credential helpers found\n",
            .subcommands = {Sub("list", json),
                            Sub("import", Flags({"--helper=", "--insecure-store"})),
                            Sub("helpers", json)},
            .run = CmdDockerConfig},
           {.name = "config",
            .summary = "create, validate, upgrade and show the settings file",
            .needs_settings = false,
            .subcommands = ConfigCommands(),
            .run = Plain(CmdConfig)},
       }});

  // A section with an empty title. doctor, manual, completion, version and help clear
  // needs_settings, while hooks and env keep the default. The aliases of version and help start
  // with dashes, which is how "qob --version" and "qob -h" find a command although they look like
  // options. help has no summary.
  table.push_back(
      {"",
       {
           {.name = "hooks",
            .summary = "list and run the owner's hooks",
            .help =
                "usage: qob hooks <command> ...\n\n"
                "  list [--json]                         the owner's hooks and where each comes "
                "from\n"
                "  run [--version V] <event> <package>   run an event's hooks for an installed\n"
                "                                        package once by hand (changes nothing)\n\n"
                "Hooks run around install, upgrade and remove (events: pre-install,\n"
                "post-install, post-upgrade, post-remove). They come from the \"hooks:\"\n"
                "section of the user's and the system's zorvik.yaml (and --config), and\n"
                "from executable files in <config dir>/hooks/<event>.d/ -- never from\n"
                "./zorvik.yaml. --no-hooks or QOB_NO_HOOKS=1 skips them. See \"qob manual\n"
                "configuration\".\n",
            .subcommands = {Sub("list", json), Sub("run", Flags({"--version="}))},
            .run = CmdHooks},
           {.name = "doctor",
            .summary = "check the installation and settings",
            .flags = json,
            .needs_settings = false,
            .run = CmdDoctor},
           {.name = "env",
            .summary = "print where qob keeps things, or a package's directories",
            .flags = Flags({"--json", "--profile="}),
            .completes = Completes::kPackages,
            .run = Plain(CmdEnv)},
           {.name = "manual",
            .summary = "read the manual (also of installed packages)",
            .help = "usage: qob manual [--json] [topic]\n"
                    "       qob manual --package <name> [--json] [topic]\n"
                    "       qob manual --tui | --gui\n\n"
                    "  [topic]             show one topic of qob's offline manual (without: the "
                    "topic list)\n"
                    "  --json              machine-readable output: the topic list, or one "
                    "topic's Markdown\n"
                    "  --package <name>    read an installed package's manual instead (its "
                    "program's\n"
                    "                      \"manual --json\", else share/doc/<name>/)\n"
                    "  --tui               browse the manual in the terminal UI\n"
                    "  --gui               browse the manual in the desktop window\n",
            .flags = Flags({"--gui", "--json", "--package=", "--tui"}),
            .needs_settings = false,
            .completes = Completes::kManualTopics,
            .run = CmdManual},
           {.name = "completion",
            .summary = "print a shell completion script",
            .help = "usage: qob completion <bash|zsh|fish|powershell>\n\n"
                    "  eval \"$(qob completion bash)\"                           # ~/.bashrc\n"
                    "  source <(qob completion zsh)                            # ~/.zshrc, after "
                    "compinit\n"
                    "  qob completion fish | source                            # "
                    "~/.config/fish/config.fish\n"
                    "  qob completion powershell | Out-String | Invoke-Expression   # $PROFILE\n",
            .needs_settings = false,
            .completes = Completes::kShells,
            .run = Plain(CmdCompletion)},
           {.name = "version",
            .aliases = {"--version", "-V"},
            .summary = "print the version",
            .flags = json,
            .needs_settings = false,
            .run = CmdVersion},
           {.name = "help",
            .aliases = {"-h", "--help"},
            .needs_settings = false,
            .completes = Completes::kCommands,
            .run = CmdHelp},
       }});
  return table;
}

}  // namespace

// Gives every reader the same table by const reference. It is not rebuilt or altered after the
// first call, so references to its sections and commands stay valid until the static is destroyed
// at process exit.
const std::vector<Section>& Commands() {
  // Built on the first call instead of at program start. Build reads core::configcmd::Subcommands
  // and calls PlanUsage and AttestUsage, and C++ sets no order for initializing globals across
  // source files, so a namespace-scope table could read them too early. Later calls skip the work.
  // Nothing that Build calls may call Commands(), because re-entering the initialization of a
  // local static is undefined.
  static const std::vector<Section> kTable = Build();
  return kTable;
}

}  // namespace qob::cmd::qob
