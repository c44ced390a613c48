// The general usage text and the per-command help texts.

#include <map>
#include <set>

#include "cmd/qob/commands.hpp"
#include "cmd/qob/help.hpp"
#include "cmd/qob/helpers.hpp"

namespace qob::cmd::qob {
namespace {

// Holds the help texts and decides whether a command line asks for one of them. Usage prints the
// general text. CommandHelp looks up the command word in a table and returns its text if a help
// flag stands where it counts for that command; otherwise it returns nothing and the caller can go
// on with the command. Adding an entry to the table is enough for CommandHelp to answer for a
// further command, but an alias also has to be mapped to its main word there.
constexpr std::string_view kUsage =
    R"(qob - the Zorvik CLI (build, package, registry)
Usage: qob [--config file] [--system] [--no-hooks] <command> [options]

Package authoring:
  init          write a starter Duzerazuvi recipe (--template, --list)
  build         build the recipe into bundles, one per platform (--check: validate only)
  inspect       verify and show a local bundle manifest
  installer     build packed product installers from the recipe's installer section

Registry (generic OCI, works with tolvarn/Nexus/Harbor/GHCR/distribution):
  login         store credentials for a registry
  logout        remove stored credentials for a registry
  push          push a bundle (or image layout) to a reference, auto-signed
  release       combine pushed variants under one tag (multi-platform index)
  publish       push the build output of the recipe here, signed, in one step
  pull          download a package into a directory, checked against the trust policy
  search        list the repositories of a registry
  browse        explore a registry's repositories and tags
  cp            copy a tag or digest to another reference
  mv            move a tag to another reference
  tag           add tags to a pushed reference
  registry      manage named registry contexts (and tolvarn administration)

Install and local state:
  install       install a package from a registry and make it active
  remove        uninstall a package, or one version of it (aliases: rm, uninstall)
  list          show installed packages and deployments (alias: ls)
  available     show the versions a registry offers for a package
  update        check the registries for newer versions
  outdated      show installed packages with a newer version
  upgrade       upgrade one or all installed packages and deployments
  use           switch the active version of a package in a profile
  pin           hold a package at a version (no argument: list pins)
  unpin         release a pin
  link          link an installed version into a profile
  profile       list, create and remove profiles
  prune         remove versions that no profile uses
  deploy        copy a package's payload into a directory of your choice
  deployments   list deployments
  undeploy      remove a deployment
  plan          plan files: desired installs and deployments, reviewed and applied
  setup         review and perform the install operations packages declare
  cache         show and prune the store and blob cache
  tui           browse installed packages and registries in the terminal
  gui           start the desktop UI
  serve         serve the web UI and JSON API on loopback

Trust and administration:
  trust         signing keys, signatures, known keys and the trust policy
  attest        attach, list, show, verify and remove attestations
  docker-config list and import container-tool registry credentials
  config        create, validate, upgrade and show the settings file

  hooks         list and run the owner's hooks
  doctor        check the installation and settings
  env           print where qob keeps things, or a package's directories
  manual        read the manual (also of installed packages)
  completion    print a shell completion script
  version       print the version (also --version, -V)

Run "qob help <command>" (or "qob <command> --help") for the options of a command.
Add --json to any listing command for machine-readable output.
--system switches any install-and-local-state command to the system-wide store, cache and bin
directories (elevated privileges needed on most platforms); see "qob manual
install-store-and-profiles".
)";

// The per-command help texts, by command word.
const std::map<std::string, std::string, std::less<>>& commandUsage() {
  // Initialized on the first call and kept until the program ends, so the calls to PlanUsage and
  // AttestUsage happen then and not during static initialization, where the order across source
  // files is not fixed. The keys are main command words only: rm and uninstall are mapped to
  // remove before the lookup.
  static const std::map<std::string, std::string, std::less<>> kTexts = {
      {"inspect",
       "usage: qob inspect [bundle-dir]\n\nverify and show a local bundle manifest (default: "
       "the current directory)\n"},
      {"remove",
       "usage: qob remove <name>[@<version>]   (aliases: rm, uninstall)\n\nuninstall a "
       "package: one version (also written \"<name> <version>\"), or every installed version of "
       "it\n"},
      {"unpin", "usage: qob unpin <name>\n\nrelease a pin so upgrade may move the package again\n"},
      {"logout",
       "usage: qob logout [<registry>]\n\nremove stored credentials for a registry (default: the "
       "current context's)\n"},
      {"installer",
       "usage: qob installer build [options]\n\nbuild packed product installers from the "
       "recipe's installer section (\"qob installer build --help\" lists the options)\n"},
      {"profile",
       "usage: qob profile <command> ...\n\n"
       "  list [--json]               profiles and their roots\n"
       "  create --root <dir> <name>  a profile that links into <dir>/bin and <dir>\n"
       "  remove <name>               forget a profile's root\n"},
      {"plan", PlanUsage()},
      {"setup",
       "usage: qob setup <command> [name]\n\n"
       "  plan [--json] [name]                     show the install operations installed "
       "packages declare\n"
       "  apply [--yes] [--force] [--trust] [name] perform them (needs a trust rule granting the "
       "operation)\n"},
      {"cache",
       "usage: qob cache <command> ...\n\n"
       "  status [--json]              show the store and cache locations and sizes\n"
       "  prune [--dry-run] [--json]   remove unreferenced store entries and cached blobs, and\n"
       "                               what interrupted installs and pulls left\n"},
      {"trust",
       "usage: qob trust <command> ...\n\n"
       "  keygen [--password-stdin] <key-file|secret://name>\n"
       "  sign --key path|secret://name [--password-stdin] [--signer name] <reference>\n"
       "  verify [--json] <reference>\n"
       "  key export [--format pem|minisign] [-o file] [--password-stdin] <key>\n"
       "  key import [-o file.pub] <pem-file|->\n"
       "  policy <show|require|allow|disallow> ...\n"
       "  known-keys <show|add|remove|forget> ...\n"},
      {"attest", std::string(AttestUsage())},
      {"hooks",
       "usage: qob hooks <command> ...\n\n"
       "  list [--json]                         the owner's hooks and where each comes from\n"
       "  run [--version V] <event> <package>   run an event's hooks for an installed\n"
       "                                        package once by hand (changes nothing)\n\n"
       "Hooks run around install, upgrade and remove (events: pre-install,\n"
       "post-install, post-upgrade, post-remove). They come from the \"hooks:\"\n"
       "section of the user's and the system's zorvik.yaml (and --config), and\n"
       "from executable files in <config dir>/hooks/<event>.d/ -- never from\n"
       "./zorvik.yaml. --no-hooks or QOB_NO_HOOKS=1 skips them. See \"qob manual\n"
       "configuration\".\n"},
      {"docker-config",
       "usage: qob docker-config <command> ...\n\n"
       "  list [--json]      the registries of the container tools' configuration\n"
       "  import [registry]  copy their credentials into qob's store\n"
       "  helpers [--json]   the credential helpers found\n"},
      {"completion",
       "usage: qob completion <bash|zsh|fish|powershell>\n\n"
       "  eval \"$(qob completion bash)\"                           # ~/.bashrc\n"
       "  source <(qob completion zsh)                            # ~/.zshrc, after compinit\n"
       "  qob completion fish | source                            # ~/.config/fish/config.fish\n"
       "  qob completion powershell | Out-String | Invoke-Expression   # $PROFILE\n"},
      {"manual",
       "usage: qob manual [--json] [topic]\n"
       "       qob manual --package <name> [--json] [topic]\n"
       "       qob manual --tui | --gui\n\n"
       "  [topic]             show one topic of qob's offline manual (without: the topic list)\n"
       "  --json              machine-readable output: the topic list, or one topic's Markdown\n"
       "  --package <name>    read an installed package's manual instead (its program's\n"
       "                      \"manual --json\", else share/doc/<name>/)\n"
       "  --tui               browse the manual in the terminal UI\n"
       "  --gui               browse the manual in the desktop window\n"},
  };
  return kTexts;
}

}  // namespace

// The raw string begins right after its opening parenthesis and ends with a line break, so the
// text has no blank first line and needs no newline added here.
void Usage() { PrintOut(kUsage); }

// Accepts h or help after one or more dashes, so -h, --h, -help and --help are all the same. The
// match is exact: -H, --helpme and --help=1 are not help flags.
bool IsHelpFlag(std::string_view arg) {
  // Without this test the plain words h and help would pass as flags, since the loop below would
  // have nothing to strip, and a package called help could not be named as an argument.
  if (!arg.starts_with('-')) return false;
  while (arg.starts_with('-')) arg.remove_prefix(1);
  // An argument made only of dashes is empty by now and matches neither word, so "-" and "--" are
  // never taken for a request for help.
  return arg == "h" || arg == "help";
}

// Expects the command word in args[0] and that command's arguments after it. It prints nothing:
// the result is the text to show, or nullopt when no help was asked for or the table has no text
// for the command.
std::optional<std::string> CommandHelp(const Args& args) {
  // A command word alone cannot carry a help flag. The test also protects the accesses below:
  // args[0] exists, and so does args[1], which the loop may read without looking at the size when
  // last is 2.
  if (args.size() < 2) return std::nullopt;
  // Both aliases of remove share its text, and from here on word is the main name, which is also
  // the form that kWholeLine holds.
  std::string word = args[0] == "rm" || args[0] == "uninstall" ? "remove" : args[0];
  auto it = commandUsage().find(word);
  // Commands without an entry, such as deploy or env, end here even when --help is given, and the
  // flag is left for their own flag parsing.
  if (it == commandUsage().end()) return std::nullopt;
  // For these commands a help flag counts anywhere on the line, as they take no subcommand. For
  // the others it counts only directly after the command word, so that a flag further on is left
  // to the subcommand: "installer --help" is answered here, "installer build --help" is not.
  static const std::set<std::string, std::less<>> kWholeLine = {"logout", "remove", "inspect",
                                                                "unpin"};
  // One past the last index to examine. "remove tool --help" has three words, so last is 3 and the
  // flag at index 2 is found. For "trust sign --help" last is 2, only "sign" is examined, and the
  // result is nullopt.
  std::size_t last = kWholeLine.contains(word) ? args.size() : 2;
  for (std::size_t i = 1; i < last; ++i) {
    // What follows "--" is a plain argument even if it begins with a dash, so "remove -- --help"
    // is about a package of that name and not a request for help. The test must stand before the
    // one for the help flag, in keeping with the order of the words.
    if (args[i] == "--") break;
    // The first help flag decides, whatever else is on the line. The text is copied into the
    // result, so the caller does not depend on the table.
    if (IsHelpFlag(args[i])) return it->second;
  }
  return std::nullopt;
}

}  // namespace qob::cmd::qob
