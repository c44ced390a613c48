// qob registry zorvik user (alias qob registry user): the accounts and
// repository permissions of a tolvarn registry, within the caller's own
// administration scope there. Every verb is one call of the administration
// client under the credential stored for the registry host. New passwords
// come from ZORVIK_PASSWORD, standard input or the terminal, never from
// the command line.

#include <fmt/format.h>

#include <map>
#include <nlohmann/json.hpp>

#include "cmd/qob/commands.hpp"
#include "cmd/qob/help.hpp"
#include "cmd/qob/helpers.hpp"
#include "core/base/quote.hpp"
#include "internal/cliutil/coded.hpp"
#include "internal/tolvarnadmin/tolvarnadmin.hpp"

namespace qob::cmd::qob {
namespace {

// Turns each user verb into a registry host, a user name and one registry call. CmdRegistryZorvik
// strips the word user and passes the rest to CmdRegistryUser, which finds the verb in a table.
// Verbs that name a user and take options run ParseFlags and then resolveTarget, in that order,
// because the positional arguments exist only after parsing; userRemove reads its words raw.
// Errors from the registry calls pass through ClassifyOCIError, while bad arguments end in usage
// errors before such a call is made. The error built here is made once and shared by both entry
// points for an empty command line.
const base::Error& errRegistryZorvikUsage() {
  static const base::Error kErr = UsageError(std::string(kRegistryUserUsage));
  return kErr;
}

// The registry and user name of a verb's positional arguments.
struct Target {
  std::string registry;  // a registry host
  std::string name;
};

// Splits "[<registry>] <name>" and resolves the registry; complete is
// false when a required option is missing, which is the usage error too.
base::Result<Target> resolveTarget(const base::flags::FlagSet& fs, const std::string& usage,
                                   bool complete = true) {
  // Needs a flag set that ParseFlags has already filled. The checks run from cheap to costly: the
  // argument count, then the required option, and the registry lookup last, so a mistyped command
  // is reported before any lookup problem.
  base::Result<RegistryName> split = SplitRegistryName(fs, usage);
  if (!split) return std::unexpected(split.error());
  if (!complete) return std::unexpected(UsageError(usage));
  base::Result<std::string> host = ResolveRegistryArg(split->registry);
  if (!host) return std::unexpected(host.error());
  return Target{std::move(*host), std::move(split->name)};
}

// Each REPOSITORY:ACTIONS text as a permission, in order; the first bad one
// is a usage error.
base::Result<std::vector<tolvarnadmin::Permission>> parsePermissions(
    const std::vector<std::string>& texts) {
  // All or nothing: one bad text discards those already parsed, so no caller works with half a
  // list. No texts give an empty list, which is valid.
  std::vector<tolvarnadmin::Permission> out;
  for (const std::string& text : texts) {
    base::Result<tolvarnadmin::Permission> p = tolvarnadmin::ParsePermission(text);
    if (!p) return std::unexpected(cliutil::Coded(cliutil::Kind::kUsage, p.error()));
    out.push_back(std::move(*p));
  }
  return out;
}

// "repo:action,action;repo:action".
std::string permissionsCell(const std::vector<tolvarnadmin::Permission>& list) {
  // For example, team/app with pull and push, followed by team/lib with pull, gives
  // "team/app:pull,push;team/lib:pull". An empty list gives an empty cell.
  std::string cell;
  for (const tolvarnadmin::Permission& p : list) {
    if (!cell.empty()) cell += ";";
    cell += p.Repository + ":";
    // The index is 0 for the first action, so the comma goes in front of the later ones only.
    for (std::size_t i = 0; i < p.Actions.size(); ++i) cell += (i ? "," : "") + p.Actions[i];
  }
  return cell;
}

// The registry argument is optional; when it is left out, an empty string goes to
// ResolveRegistryArg, as in userRemove.
base::Error userList(const base::Context& ctx, const Args& args) {
  base::flags::FlagSet fs("registry user list");
  bool& json = fs.Bool("json", false, "machine-readable output");
  const std::string usage = "usage: qob registry zorvik user list [<registry>]";
  if (base::Error err = ParseFlags(fs, args, usage)) return err;
  if (fs.NArg() > 1) return UsageError(usage);
  base::Result<std::string> host = ResolveRegistryArg(fs.NArg() == 1 ? fs.Args()[0] : "");
  if (!host) return host.error();
  base::Result<std::optional<std::vector<tolvarnadmin::User>>> users =
      tolvarnadmin::Users(ctx, *host);
  if (!users) return ClassifyOCIError(users.error());
  // The result has two layers: the outer one is the failure of the call, the inner one a list the
  // registry may not have given. JSON output keeps that apart as null against [], while the table
  // shows no rows for both.
  if (json && !*users) return PrintJSON(nullptr);
  // A named empty list lets the reference below bind to either side, without copying the users and
  // without a null test in the loops.
  const std::vector<tolvarnadmin::User> none;
  const std::vector<tolvarnadmin::User>& listed = *users ? **users : none;
  if (json) {
    base::json::Value list = base::json::Value::array();
    for (const tolvarnadmin::User& u : listed) list.push_back(tolvarnadmin::ToJSON(u));
    return PrintJSON(list);
  }
  std::vector<std::vector<std::string>> rows;
  for (const tolvarnadmin::User& u : listed)
    rows.push_back({u.Name, permissionsCell(u.Permissions)});
  return PrintTable({"USER", "PERMISSIONS"}, rows);
}

base::Error userAdd(const base::Context& ctx, const Args& args) {
  base::flags::FlagSet fs("registry user add");
  bool& password_stdin = fs.Bool("password-stdin", false, "read new user's password from stdin");
  StringList grants;
  fs.Var(grants, "grant", "REPOSITORY:pull,push,delete,list (repeatable)");
  const std::string usage =
      "usage: qob registry zorvik user add --password-stdin [--grant REPO:ACTIONS] [<registry>] "
      "<name>";
  if (base::Error err = ParseFlags(fs, args, usage)) return err;
  base::Result<Target> target = resolveTarget(fs, usage);
  if (!target) return target.error();
  // Read after the target is settled, so a usage error or an unknown registry does not first ask
  // for a password.
  base::Result<std::string> password = ReadPassword(ctx, password_stdin);
  if (!password) return password.error();
  // Parsed ahead of AddUser, so a malformed --grant creates no account. Without --grant the user
  // is added with an empty permission list.
  base::Result<std::vector<tolvarnadmin::Permission>> permissions = parsePermissions(grants.values);
  if (!permissions) return permissions.error();
  if (base::Error err =
          tolvarnadmin::AddUser(ctx, target->registry, target->name, *password, *permissions)) {
    return ClassifyOCIError(err);
  }
  PrintLine("created registry user " + target->name);
  return {};
}

base::Error userRemove(const base::Context& ctx, const Args& args) {
  // Taken literally: a name may begin with "-".
  if (args.empty() || args.size() > 2) {
    return UsageError(std::string(kRegistryUserRemoveUsage));
  }
  // With two words the first is the registry, and the last is the name in both forms: "remove -ci"
  // takes "-ci" as the name and resolves an empty registry argument.
  base::Result<std::string> host = ResolveRegistryArg(args.size() == 2 ? args[0] : "");
  if (!host) return host.error();
  const std::string& name = args.back();
  if (base::Error err = tolvarnadmin::RemoveUser(ctx, *host, name)) return ClassifyOCIError(err);
  PrintLine("removed registry user " + name);
  return {};
}

// Follows the order of userAdd: options, target, password, then the call. The printed line names
// the user and leaves the password out.
base::Error userPassword(const base::Context& ctx, const Args& args) {
  base::flags::FlagSet fs("registry user password");
  bool& password_stdin = fs.Bool("password-stdin", false, "read new password from stdin");
  const std::string usage =
      "usage: qob registry zorvik user password --password-stdin [<registry>] <name>";
  if (base::Error err = ParseFlags(fs, args, usage)) return err;
  base::Result<Target> target = resolveTarget(fs, usage);
  if (!target) return target.error();
  base::Result<std::string> password = ReadPassword(ctx, password_stdin);
  if (!password) return password.error();
  if (base::Error err = tolvarnadmin::SetPassword(ctx, target->registry, target->name, *password)) {
    return ClassifyOCIError(err);
  }
  PrintLine("updated password for " + target->name);
  return {};
}

base::Error userGrant(const base::Context& ctx, const Args& args) {
  base::flags::FlagSet fs("registry user grant");
  std::string& repo = fs.String("repo", "", "repository, organization/*, or *");
  // Defaults to pull, so --repo is the one option that a grant cannot do without.
  std::string& actions =
      fs.String("actions", "pull", "comma-separated pull,push,delete,admin,list");
  const std::string usage =
      "usage: qob registry zorvik user grant --repo REPO --actions ACTIONS [<registry>] <name>";
  if (base::Error err = ParseFlags(fs, args, usage)) return err;
  // An empty repo covers both a missing --repo and one given without text; resolveTarget turns
  // either into the usage error.
  base::Result<Target> target = resolveTarget(fs, usage, !repo.empty());
  if (!target) return target.error();
  std::vector<std::string> list;
  // Splits at commas. For "pull,push" the comma is at 4, which gives "pull"; start becomes 5, no
  // further comma is found, and the rest, "push", ends the loop. Empty pieces are kept, so
  // "pull,,push" passes an empty action on to Grant.
  for (std::size_t start = 0;;) {
    const std::size_t comma = actions.find(',', start);
    list.push_back(actions.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (base::Error err = tolvarnadmin::Grant(ctx, target->registry, target->name, repo, list)) {
    return ClassifyOCIError(err);
  }
  PrintLine(fmt::format("granted {} on {} to {}", actions, repo, target->name));
  return {};
}

// The counterpart of userGrant without a choice of actions: only the repository is passed on, so
// single actions cannot be picked out here.
base::Error userRevoke(const base::Context& ctx, const Args& args) {
  base::flags::FlagSet fs("registry user revoke");
  std::string& repo = fs.String("repo", "", "repository, organization/*, or *");
  const std::string usage =
      "usage: qob registry zorvik user revoke --repo REPO [<registry>] <name>";
  if (base::Error err = ParseFlags(fs, args, usage)) return err;
  base::Result<Target> target = resolveTarget(fs, usage, !repo.empty());
  if (!target) return target.error();
  if (base::Error err = tolvarnadmin::Revoke(ctx, target->registry, target->name, repo)) {
    return ClassifyOCIError(err);
  }
  PrintLine(fmt::format("revoked {} from {}", repo, target->name));
  return {};
}

}  // namespace

base::Error CmdRegistryUser(const base::Context& ctx, const Args& args) {
  if (args.empty()) return errRegistryZorvikUsage();
  using Verb = base::Error (*)(const base::Context&, const Args&);
  // All verbs share one signature, and adding one means an entry here plus its usage text. The
  // table is built on the first call and reused afterwards.
  static const std::map<std::string, Verb, std::less<>> kVerbs = {
      {"list", userList},         {"add", userAdd},     {"remove", userRemove},
      {"password", userPassword}, {"grant", userGrant}, {"revoke", userRevoke},
  };
  auto it = kVerbs.find(args[0]);
  if (it == kVerbs.end()) {
    return cliutil::Codedf(cliutil::Kind::kUsage, "unknown registry user command {}",
                           base::Quote(args[0]));
  }
  // The verb itself is dropped, so each function sees only its own options and arguments.
  return it->second(ctx, Args(args.begin() + 1, args.end()));
}

// User is the one word accepted here. The rest goes to CmdRegistryUser, so the long and the short
// spelling of a command run the same code.
base::Error CmdRegistryZorvik(const base::Context& ctx, const Args& args) {
  if (args.empty()) return errRegistryZorvikUsage();
  if (args[0] != "user") {
    return cliutil::Codedf(cliutil::Kind::kUsage, "unknown registry zorvik command {}",
                           base::Quote(args[0]));
  }
  return CmdRegistryUser(ctx, Args(args.begin() + 1, args.end()));
}

}  // namespace qob::cmd::qob
