// qob completion: a shell completion script from the program's command tree.

#include "cmd/qob/commands.hpp"
#include "cmd/qob/helpers.hpp"
#include "cmd/qob/program_info.hpp"
#include "core/completion/completion.hpp"
#include "core/configcmd/configcmd.hpp"
#include "internal/cliutil/coded.hpp"
#include "qobmanual/qobmanual.hpp"

namespace qob::cmd::qob {
namespace {

using core::completion::Tree;

// A tree whose words complete nothing further.
Tree leaves(const std::vector<std::string>& words) {
  Tree t;
  for (const std::string& w : words) t.Words[w] = {};
  return t;
}

// A command with these options (a value-taking one ends in "="), after
// which installed package names are offered when it takes one.
Tree command(std::vector<std::string> flags, bool takes_package = false) {
  Tree t;
  t.Flags = std::move(flags);
  if (takes_package) t.Words[std::string(core::completion::kPackages)] = {};
  return t;
}

// The options of every command and subcommand, as their option parsers
// define them (the end-to-end test of completion compares the two).
void addFlags(Tree& tree) {
  const bool kPackage = true;
  auto set = [&](const std::vector<std::string_view>& path, Tree node) {
    Tree* t = &tree;
    for (std::string_view word : path) t = &t->Words[std::string(word)];
    for (auto& [word, sub] : node.Words) t->Words[word] = std::move(sub);
    t->Flags = std::move(node.Flags);
  };
  set({"init"}, command({"--list", "--name=", "--template=", "--type="}));
  set({"build"}, command({"--check", "--file=", "--json", "--no-cache",
                          "--output=", "--platform=", "-v", "--verbose"}));
  set({"installer", "build"}, command({"--file=", "--from=", "--installer=", "--output=",
                                       "--platform=", "--qob=", "--version="}));
  set({"login"}, command({"--insecure-store", "--password-stdin", "-u=", "--username="}));
  for (std::string_view word : {"push", "release", "publish"}) {
    std::vector<std::string> flags = {"--attest=", "--no-sign", "--tag=", "-v", "--verbose"};
    if (word == "push") flags.push_back("--descriptor-out=");
    if (word == "release") flags.push_back("--descriptor=");
    if (word == "publish") flags.push_back("--file=");
    set({word}, command(flags));
  }
  set({"pull"}, command({"--output=", "--platform="}));
  set({"search"}, command({"--json", "--query="}));
  set({"browse"}, command({"--all", "--attestations", "--details", "--gui", "--json", "--summary",
                           "--theme=", "--tui"}));
  set({"mv"}, command({"--json"}));
  set({"tag"}, command({"--json"}));
  set({"available"}, command({"--all", "--json"}));
  set({"registry", "add"}, command({"--default", "--prefix="}));
  for (std::string_view word : {"list", "ls"}) set({"registry", word}, command({"--json"}));
  for (std::string_view family : {"user", "zorvik"}) {
    // qob registry user and qob registry zorvik user: the same six words.
    auto under = [&](std::string_view word) {
      std::vector<std::string_view> path = {"registry", family};
      if (family == "zorvik") path.push_back("user");
      path.push_back(word);
      return path;
    };
    set(under("list"), command({"--json"}));
    set(under("add"), command({"--grant=", "--password-stdin"}));
    set(under("password"), command({"--password-stdin"}));
    set(under("grant"), command({"--actions=", "--repo="}));
    set(under("revoke"), command({"--repo="}));
  }
  set({"install"},
      command({"--force", "--move", "--platform=", "--profile=", "--progress=", "--trust"}));
  for (std::string_view word : {"remove", "rm", "uninstall", "unpin"}) {
    set({word}, command({}, kPackage));
  }
  set({"use"}, command({"--profile="}, kPackage));
  set({"upgrade"}, command({"--progress=", "--prune", "--trust"}, kPackage));
  for (std::string_view word : {"list", "ls"}) set({word}, command({"--json", "-w", "--wide"}));
  set({"outdated"}, command({"--json"}, kPackage));
  set({"pin"}, command({"--json"}, kPackage));
  set({"link"}, command({"--force", "--profile="}, kPackage));
  set({"profile", "list"}, command({"--json"}));
  set({"profile", "create"}, command({"--root="}));
  set({"prune"}, command({"--dry-run"}, kPackage));
  set({"deploy"}, command({"--force", "--platform=", "--remove", "--target="}));
  set({"undeploy"}, command({"--all", "--target="}));
  set({"deployments"}, command({"--json"}));
  set({"env"}, command({"--json", "--profile="}, kPackage));
  set({"cache", "status"}, command({"--json"}));
  set({"cache", "prune"}, command({"--all", "--dry-run", "--json", "--older-than="}));
  set({"plan", "create"}, command({"--container", "--force", "--full", "--name="}));
  for (std::string_view word : {"validate", "list"}) set({"plan", word}, command({"--json"}));
  for (std::string_view word : {"diff", "apply"}) {
    set({"plan", word}, command({"--json", "--no-remove"}));
  }
  set({"apply"}, command({"--dry-run", "--json", "--no-remove"}));
  set({"setup", "plan"}, command({"--json"}, kPackage));
  set({"setup", "apply"}, command({"--force", "--trust", "--yes"}, kPackage));
  set({"config", "show"}, command({"--json", "--show-secrets"}));
  set({"doctor"}, command({"--json"}));
  set({"manual"}, command({"--gui", "--json", "--package=", "--tui"}));
  set({"hooks", "list"}, command({"--json"}));
  set({"hooks", "run"}, command({"--version="}));
  set({"trust", "keygen"}, command({"--password-stdin"}));
  set({"trust", "sign"}, command({"--key=", "--password-stdin", "--signer="}));
  set({"trust", "verify"}, command({"--json"}));
  set({"trust", "key", "export"}, command({"--format=", "-o=", "--password-stdin"}));
  set({"trust", "key", "import"}, command({"-o="}));
  set({"trust", "policy", "show"}, command({"--json"}));
  set({"trust", "policy", "allow"},
      command({"--capability=", "--key=", "--namespace=", "--type="}));
  set({"trust", "policy", "disallow"}, command({"--capability=", "--namespace="}));
  set({"trust", "known-keys", "show"}, command({"--json"}));
  set({"trust", "known-keys", "add"}, command({"--signer="}));
  set({"attest", "add"}, command({"--file=", "--json", "--key=", "--no-sign", "--password-stdin",
                                  "--platform=", "--type="}));
  for (std::string_view word : {"list", "ls"}) {
    set({"attest", word}, command({"--json", "--platform=", "--type=", "--verify"}));
  }
  set({"attest", "show"},
      command({"--json", "-o=", "--platform=", "--predicate", "--summary", "--type="}));
  set({"attest", "verify"},
      command({"--allow-unsigned", "--json", "--key=", "--platform=", "--type="}));
  for (std::string_view word : {"rm", "remove"}) {
    set({"attest", word}, command({"--platform=", "--yes"}));
  }
  for (std::string_view word : {"list", "helpers"}) {
    set({"docker-config", word}, command({"--json"}));
  }
  set({"docker-config", "import"}, command({"--helper=", "--insecure-store"}));
  for (std::string_view word : {"tui", "gui"}) set({word}, command({"--theme="}));
  set({"serve"},
      command({"--allow-root", "--allowed-host=", "--base-path=", "--insecure-http",
               "--listen=", "--public-url=", "--shutdown-timeout=", "--tls-cert=", "--tls-key="}));
  set({"serve", "token"}, command({"--rotate", "--url="}));
  set({"version"}, command({"--json"}));
}

}  // namespace

std::vector<std::string> ManualTopicSlugs() {
  std::vector<std::string> slugs;
  for (const qobmanual::ManualTopic& t : qobmanual::ManualTopics()) slugs.push_back(t.Slug);
  return slugs;
}

Tree CompletionTree() {
  Tree tree = leaves(
      {"init",        "build", "inspect",   "push",   "publish", "release",   "pull",   "install",
       "remove",      "rm",    "uninstall", "list",   "ls",      "available", "update", "outdated",
       "upgrade",     "use",   "pin",       "unpin",  "link",    "prune",     "deploy", "undeploy",
       "deployments", "apply", "search",    "browse", "tui",     "gui",       "cp",     "mv",
       "tag",         "login", "logout",    "doctor", "version", "help"});
  Tree users = leaves({"list", "add", "remove", "password", "grant", "revoke"});
  Tree trust = leaves({"keygen", "sign", "verify"});
  trust.Words["key"] = leaves({"export", "import"});
  trust.Words["policy"] = leaves({"show", "require", "allow", "disallow"});
  trust.Words["known-keys"] = leaves({"show", "add", "remove", "forget"});
  Tree registry = leaves({"add", "remove", "rm", "rename", "use", "sync", "list", "ls"});
  registry.Words["user"] = users;
  registry.Words["zorvik"] = Tree{{"user", users}};
  // "show" is the program's own; the runner's word list holds it too.
  std::vector<std::string> config_words = {"show"};
  config_words.insert(config_words.end(), core::configcmd::Subcommands.begin(),
                      core::configcmd::Subcommands.end());

  tree.Words["profile"] = leaves({"list", "create", "remove"});
  tree.Words["plan"] = leaves({"create", "validate", "diff", "apply", "list"});
  tree.Words["setup"] = leaves({"plan", "apply"});
  tree.Words["installer"] = leaves({"build"});
  tree.Words["serve"] = leaves({"token"});
  tree.Words["cache"] = leaves({"status", "prune"});
  tree.Words["trust"] = trust;
  tree.Words["attest"] = leaves({"add", "list", "ls", "show", "verify", "rm", "remove"});
  tree.Words["registry"] = registry;
  tree.Words["docker-config"] = leaves({"list", "import", "helpers"});
  tree.Words["config"] = leaves(config_words);
  tree.Words["hooks"] = leaves({"list", "run"});
  tree.Words["manual"] = leaves(ManualTopicSlugs());
  tree.Words["completion"] = leaves(core::completion::Shells);
  addFlags(tree);
  return tree;
}

base::Error CmdCompletion(const Args& args) {
  base::Error err = core::completion::Run("qob", CompletionTree(), args, Stdout());
  (void)Stdout().Flush();
  if (err) return UsageError(err.message());
  return {};
}

}  // namespace qob::cmd::qob
