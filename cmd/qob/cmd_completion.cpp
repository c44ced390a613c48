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
  return tree;
}

base::Error CmdCompletion(const Args& args) {
  base::Error err = core::completion::Run("qob", CompletionTree(), args, Stdout());
  (void)Stdout().Flush();
  if (err) return UsageError(err.message());
  return {};
}

}  // namespace qob::cmd::qob
