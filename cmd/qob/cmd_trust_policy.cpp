// qob trust policy: the local trust policy (trust-policy.json in the data
// home), shown and edited. Every change is checked whole first and then
// written in one atomic save, so a refusal leaves the file as it was.

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "cmd/qob/commands.hpp"
#include "cmd/qob/help.hpp"
#include "cmd/qob/helpers.hpp"
#include "cmd/qob/trust.hpp"
#include "core/base/quote.hpp"
#include "core/base/strings.hpp"
#include "core/trust/files.hpp"
#include "core/trust/policy.hpp"
#include "internal/cliutil/coded.hpp"
#include "internal/manifest/manifest.hpp"
#include "internal/store/home.hpp"
#include "internal/trust/trust.hpp"

namespace qob::cmd::qob {
namespace {

// These commands show or edit a policy made of rules, which name the key IDs allowed for a
// namespace, and of key texts recorded separately by ID. An edit goes through ChangePolicy with a
// callback that alters the policy it is handed and returns true, or returns an error to abandon
// the change. Checks that need only the arguments run before that call; those that depend on
// recorded keys or rules run inside it. Success messages are printed only after ChangePolicy has
// returned without an error.
constexpr std::string_view kPolicyUsage = kTrustPolicyUsage;
constexpr std::string_view kRequireUsage = kTrustRequireUsage;
constexpr std::string_view kAllowUsage =
    "usage: qob trust policy allow [--namespace pattern] [--type t] [--capability op]... "
    "<public-key-file | --key key-id>";
constexpr std::string_view kDisallowUsage =
    "usage: qob trust policy disallow [--namespace pattern] [--capability op]... <key-id>";

// Accepts a key ID only, with no attempt to read the text as a file, and reports a malformed one
// as a usage error.
base::Result<core::trust::KeyID> parseKeyIDArg(const std::string& text) {
  base::Result<core::trust::KeyID> id = trust::ParseKeyID(text);
  if (!id) return std::unexpected(cliutil::Coded(cliutil::Kind::kUsage, id.error()));
  return id;
}

base::Error policyShow(const std::string& path, const Args& args) {
  base::flags::FlagSet fs("trust policy show");
  bool& json = fs.Bool("json", false, "machine-readable output");
  if (base::Error err = ParseFlags(fs, args, "usage: qob trust policy show [--json]")) return err;
  base::Result<core::trust::Policy> policy = trust::LoadPolicy(path);
  if (!policy) return policy.error();
  if (json) return PrintJSON(ToJSON(*policy));
  std::string out = fmt::format("require signatures: {}\n", policy->RequireSignatures);
  // Rules is optional, and a policy without it prints just the line above. value_or returns a
  // copy, which the loop keeps alive while it runs.
  for (const core::trust::Rule& rule : policy->Rules.value_or(std::vector<core::trust::Rule>{})) {
    std::vector<std::string> keys;
    for (const core::trust::KeyID& id : rule.AllowedKeys) keys.push_back(id.str());
    std::string line = fmt::format("  {} type={} keys={}", rule.Namespace,
                                   rule.Type.empty() ? "any" : rule.Type, base::FormatList(keys));
    // Capabilities are shown only where a rule grants some, so a rule without this part gives
    // trust but no setup capability.
    if (!rule.Capabilities.empty()) line += " capabilities=" + base::Join(rule.Capabilities, ",");
    out += AsLine(line);
  }
  PrintOut(out);
  return {};
}

base::Error policyRequire(const std::string& path, const Args& args) {
  // The words are compared exactly and no flags are parsed, so "ON" or "true" gets the usage
  // message.
  if (args.size() != 1 || (args[0] != "on" && args[0] != "off")) {
    return UsageError(std::string(kRequireUsage));
  }
  base::Result<bool> changed =
      core::trust::ChangePolicy(path, [&](core::trust::Policy& policy) -> base::Result<bool> {
        policy.RequireSignatures = args[0] == "on";
        // True is returned even when the setting already had this value, so repeating the command
        // succeeds in the same way.
        return true;
      });
  if (!changed) return changed.error();
  PrintLine("require signatures: " + args[0]);
  return {};
}

// The capabilities allow grants: the install operation kinds this program
// performs, sorted, for the message that refuses any other.
std::string knownCapabilities() {
  // Sorting needs a sequence it may reorder, so the names are copied and the manifest's own table
  // keeps its order.
  std::vector<std::string> kinds(manifest::ExecutableOperations.begin(),
                                 manifest::ExecutableOperations.end());
  std::sort(kinds.begin(), kinds.end());
  return base::JoinComma(kinds);
}

// The key text allow records for an ID named alone: the policy's own,
// else the one key the known keys hold for it (possibly none).
base::Result<std::string> recordedTextForID(const std::string& home,
                                            const core::trust::Policy& policy,
                                            const core::trust::KeyID& id) {
  // The policy's text comes first, and the known-keys file is read only when the policy has none.
  // A damaged known-keys file therefore does not matter for an ID the policy already binds.
  std::string text = policy.KeyFor(id);
  if (!text.empty()) return text;
  return knownKeyForID(home, id);
}

base::Error policyAllow(const std::string& home, const std::string& path, const Args& args) {
  base::flags::FlagSet fs("trust policy allow");
  std::string& ns = fs.String("namespace", "*", "package name or \"prefix/*\" pattern");
  std::string& type =
      fs.String("type", "", "restrict to a package type (plugin, pkg, generic); empty means any");
  std::string& key_id = fs.String(
      "key", "",
      "a key id (as \"qob trust known-keys show\" prints it) instead of a public key file");
  StringList capabilities;
  fs.Var(capabilities, "capability",
         "also let \"qob setup apply\" perform this kind of install operation for these packages, "
         "e.g. desktop-app (repeatable)");
  if (base::Error err = ParseFlags(fs, args, kAllowUsage)) return err;
  // Exactly one form must be used. With both --key and a file, key_id is set and NArg is 1, so
  // both flags are false and usage is shown; with neither, the result is the same.
  bool by_file = key_id.empty() && fs.NArg() == 1;
  bool by_id = !key_id.empty() && fs.NArg() == 0;
  if (!by_file && !by_id) return UsageError(std::string(kAllowUsage));
  // One unknown capability refuses the whole command before the policy is opened, so the known
  // ones given beside it are not granted either.
  for (const std::string& capability : capabilities.values) {
    if (!manifest::IsExecutableOperation(capability)) {
      return cliutil::Codedf(cliutil::Kind::kUsage,
                             "unknown capability {} (qob setup can perform: {})",
                             base::Quote(capability), knownCapabilities());
    }
  }

  // A file fills in both the ID and the text at once. With --key only the ID is set here, and the
  // text follows inside the callback, where the loaded policy can be consulted.
  KeyArgument key;
  if (by_id) {
    base::Result<core::trust::KeyID> id = parseKeyIDArg(key_id);
    if (!id) return id.error();
    key.id = *id;
  } else {
    base::Result<core::trust::PublicKey> pub = trust::LoadPublicKey(fs.Args()[0]);
    if (!pub) return pub.error();
    key = KeyArgument{trust::ID(*pub), trust::KeyText(*pub)};
  }

  base::Result<bool> changed =
      core::trust::ChangePolicy(path, [&](core::trust::Policy& policy) -> base::Result<bool> {
        if (by_file) {
          // The key given is pinned as it is; another key under its ID is
          // refused.
          std::string recorded = policy.KeyFor(key.id);
          // No recorded text, or text for the same key, lets the change go on. Without this check,
          // SetKey below could put a different key under an ID that existing rules already trust.
          if (!recorded.empty() && !core::trust::SameKeyText(recorded, key.text)) {
            return std::unexpected(cliutil::Codedf(
                cliutil::Kind::kTrust,
                "the trust policy already records a different key with id {}", key.id));
          }
        } else {
          // The callback writes to the outer key, so the warning after the save can tell whether
          // any text was found.
          base::Result<std::string> text = recordedTextForID(home, policy, key.id);
          if (!text) return std::unexpected(text.error());
          key.text = *text;
        }
        if (!policy.Rules) policy.Rules.emplace();
        // The rule is appended and not merged with earlier ones: allowing the same key for the
        // same namespace again, now with a capability, adds a second rule and leaves the first as
        // it was.
        policy.Rules->push_back(core::trust::Rule{.Namespace = ns,
                                                  .Type = type,
                                                  .AllowedKeys = {key.id},
                                                  .Capabilities = capabilities.values});
        // An unbound ID still gets its rule, but no blank key text is recorded for it.
        if (!key.text.empty()) policy.SetKey(key.id, key.text);
        return true;
      });
  if (!changed) return changed.error();

  PrintLine(fmt::format("trusted key {} for {}", key.id, ns));
  if (key.text.empty()) warnUnboundKeyID(key.id);
  if (!capabilities.values.empty()) {
    PrintLine(
        fmt::format("granted qob setup capabilities: {}", base::JoinComma(capabilities.values)));
  }
  return {};
}

// Removes id from every rule of exactly namespace ns; a rule left without
// keys goes. Other rules stay as they are, in order.
void removeKeyFromRules(std::vector<core::trust::Rule>& rules, const std::string& ns,
                        const core::trust::KeyID& id) {
  std::vector<core::trust::Rule> kept;
  for (core::trust::Rule& rule : rules) {
    if (rule.Namespace == ns) {
      std::erase_if(rule.AllowedKeys, [&](const core::trust::KeyID& k) { return k.Is(id); });
      // Dropping the rule also drops its type limit and capabilities. If it allowed keys A and B
      // and A is removed, it stays with B and keeps both.
      if (rule.AllowedKeys.empty()) continue;
    }
    kept.push_back(std::move(rule));
  }
  rules = std::move(kept);
}

base::Error policyDisallow(const std::string& path, const Args& args) {
  base::flags::FlagSet fs("trust policy disallow");
  std::string& ns = fs.String("namespace", "*", "namespace pattern to remove the key from");
  StringList capabilities;
  fs.Var(capabilities, "capability",
         "only withdraw this qob setup capability (e.g. desktop-app) from the key, keeping its "
         "trust for the namespace (repeatable)");
  if (base::Error err = ParseFlags(fs, args, kDisallowUsage)) return err;
  if (fs.NArg() != 1) return UsageError(std::string(kDisallowUsage));
  base::Result<core::trust::KeyID> id = parseKeyIDArg(fs.Args()[0]);
  if (!id) return id.error();
  // Naming any capability switches the command from removing the key to withdrawing just those
  // grants, which leaves the key in its rules.
  const bool withdrawing = !capabilities.values.empty();
  base::Result<bool> changed =
      core::trust::ChangePolicy(path, [&](core::trust::Policy& policy) -> base::Result<bool> {
        if (!withdrawing) {
          if (policy.Rules) removeKeyFromRules(*policy.Rules, ns, *id);
          // This must follow the removal above, since whether a key is still in use depends on the
          // rules that remain.
          policy.DropUnusedKeys();
          return true;
        }
        for (const std::string& capability : capabilities.values) {
          // A count of zero means that no rule granted this capability, and the error abandons the
          // whole change. If the first of two capabilities is withdrawn and the second is not
          // found, the first withdrawal is not saved either.
          if (policy.WithdrawCapability(ns, *id, capability) == 0) {
            return std::unexpected(cliutil::NotFoundf(
                "no trust rule for {} grants {} to key {} (see \"qob trust policy show\")", ns,
                base::Quote(capability), *id));
          }
        }
        return true;
      });
  if (!changed) return changed.error();
  if (withdrawing) {
    PrintOut(
        fmt::format("withdrew qob setup capabilities {} from key {} for {} (the key stays trusted "
                    "there)\n",
                    base::JoinComma(capabilities.values), *id, ns));
    return {};
  }
  PrintLine(fmt::format("removed key {} from {}", *id, ns));
  return {};
}

}  // namespace

base::Error CmdTrustPolicy(const Args& args) {
  base::Result<std::string> home = store::Home();
  if (!home) return home.error();
  const std::string path = trust::DefaultPolicyPath(*home);
  // The data home is needed even to reach this usage message, because it is looked up first.
  if (args.empty()) return UsageError(std::string(kPolicyUsage));
  const std::string& word = args[0];
  // Args is known to be non-empty here, so begin() + 1 is valid; with a lone subcommand word, rest
  // is simply empty.
  const Args rest(args.begin() + 1, args.end());
  if (word == "show") return policyShow(path, rest);
  if (word == "require") return policyRequire(path, rest);
  if (word == "allow") return policyAllow(*home, path, rest);
  if (word == "disallow") return policyDisallow(path, rest);
  return cliutil::Codedf(cliutil::Kind::kUsage, "unknown trust policy command {}",
                         base::Quote(word));
}

}  // namespace qob::cmd::qob
