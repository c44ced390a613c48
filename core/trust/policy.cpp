// The trust policy: file, rule matching, decisions, key pinning and
// capability withdrawal.

#include "core/trust/policy.hpp"

#include <nlohmann/json.hpp>

#include "core/base/json.hpp"
#include "core/base/path.hpp"
#include "core/base/quote.hpp"
#include "core/trust/files.hpp"

namespace qob::core::trust {

namespace json = base::json;

namespace {

// An allowed ID admits a signature when the IDs are equal by value and the
// policy either records no key for it (the rule trusts the ID alone until a
// key is pinned) or records the signature's key.
bool allows(const Policy& policy, const KeyID& allowed, const VerifiedSignature& sig) {
  if (!allowed.Is(sig.KeyID)) return false;
  std::string recorded = policy.KeyFor(allowed);
  return recorded.empty() || SameKeyText(recorded, sig.Key);
}

// The first valid signature that an allowed key of rule admits, in the
// order signatures, then allowed keys.
const VerifiedSignature* FirstAllowed(const Policy& policy, const Rule& rule,
                                      const std::vector<VerifiedSignature>& verified) {
  for (const VerifiedSignature& sig : verified) {
    if (!sig.Valid) continue;
    for (const KeyID& allowed : rule.AllowedKeys) {
      if (allows(policy, allowed, sig)) return &sig;
    }
  }
  return nullptr;
}

const std::vector<Rule>& RulesOf(const Policy& policy) {
  static const std::vector<Rule> kNone;
  return policy.Rules ? *policy.Rules : kNone;
}

bool Lists(const std::vector<std::string>& list, std::string_view item) {
  for (const std::string& s : list) {
    if (s == item) return true;
  }
  return false;
}

// The repository path of subject when it is known and another text than
// the name; empty otherwise.
std::string_view OtherRepository(const Subject& subject) {
  return subject.Repository == subject.Name ? std::string_view() : subject.Repository;
}

// The tails of the subject's repository path at each "/", the whole path
// first ("team/acme/editor", "acme/editor", "editor"), leaving out the
// name. A source prefix or a mirror path puts a repository under leading
// elements of its own, so any tail may be the namespace a rule curates.
std::vector<std::string_view> RepositoryTails(const Subject& subject) {
  std::vector<std::string_view> tails;
  std::string_view rest = subject.Repository;
  while (!rest.empty()) {
    if (rest != subject.Name) tails.push_back(rest);
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return tails;
}

// One text's answer about the subject: the text, whether a rule covers
// it, and the decision for it.
struct Answer {
  std::string_view Text;
  bool Covered = false;
  Decision Decided;
};

// The decision about a subject from its answer as name and as repository.
// A text that no rule covers has no say of its own: its answer follows
// from the signatures alone, as the other's does. Every covered one must
// admit the package; a refusal names both answers.
Decision Combine(const Subject& subject, const Answer& by_name, const Answer& by_repository) {
  if (!by_name.Covered && !by_repository.Covered) return by_name.Decided;
  const bool name_admits = !by_name.Covered || by_name.Decided.Trusted;
  const bool repository_admits = !by_repository.Covered || by_repository.Decided.Trusted;
  if (name_admits && repository_admits) {
    return by_name.Covered ? by_name.Decided : by_repository.Decided;
  }
  const std::string where =
      by_repository.Text == subject.Repository
          ? std::string("the repository it comes from")
          : fmt::format("the repository it comes from, {}", subject.Repository);
  return {false,
          {},
          fmt::format("as {} (its name): {}; as {} ({}): {}", subject.Name, by_name.Decided.Reason,
                      by_repository.Text, where, by_repository.Decided.Reason)};
}

}  // namespace

bool Rule::MatchesName(std::string_view name) const {
  if (Namespace == "*") return true;
  if (Namespace.ends_with("/*")) {
    return name.starts_with(std::string_view(Namespace).substr(0, Namespace.size() - 1));
  }
  return name == Namespace;
}

bool Rule::Matches(std::string_view name, std::string_view type) const {
  return MatchesName(name) && (Type.empty() || Type == type);
}

bool Policy::Curated(std::string_view name) const {
  for (const Rule& rule : RulesOf(*this)) {
    if (rule.MatchesName(name)) return true;
  }
  return false;
}

std::string Policy::KeyFor(const KeyID& id) const {
  for (const auto& [recorded, key] : Keys) {
    if (recorded.Is(id)) return key;
  }
  return "";
}

void Policy::SetKey(const KeyID& id, const std::string& key) {
  std::erase_if(Keys, [&](const auto& member) { return member.first.Is(id); });
  Keys[id.Canonical()] = key;
}

bool Policy::PinKeys(GateKey, std::string_view name, std::string_view type,
                     const std::vector<VerifiedSignature>& verified) {
  if (!Rules) return false;
  bool changed = false;
  for (const Rule& rule : *Rules) {
    if (!rule.Matches(name, type)) continue;
    for (const KeyID& allowed : rule.AllowedKeys) {
      if (!KeyFor(allowed).empty()) continue;
      for (const VerifiedSignature& sig : verified) {
        if (!sig.Valid || sig.Key.empty() || !allowed.Is(sig.KeyID)) continue;
        SetKey(allowed, sig.Key);
        Warn(
            "trust policy: key {} had no recorded public key; pinned it now to {} (check this "
            "fingerprint against the publisher's)",
            allowed, sig.Fingerprint);
        changed = true;
        break;
      }
    }
  }
  return changed;
}

bool Policy::PinKeys(GateKey key, const Subject& subject,
                     const std::vector<VerifiedSignature>& verified) {
  bool changed = PinKeys(key, subject.Name, subject.Type, verified);
  for (std::string_view tail : RepositoryTails(subject)) {
    changed = PinKeys(key, tail, subject.Type, verified) || changed;
  }
  return changed;
}

void Policy::DropUnusedKeys() {
  std::erase_if(Keys, [&](const auto& member) {
    for (const Rule& rule : RulesOf(*this)) {
      for (const KeyID& allowed : rule.AllowedKeys) {
        if (allowed.Is(member.first)) return false;
      }
    }
    return true;
  });
}

Decision Policy::Evaluate(GateKey, std::string_view name, std::string_view type,
                          const std::vector<VerifiedSignature>& verified) const {
  bool covered = false;
  for (const Rule& rule : RulesOf(*this)) {
    if (!rule.MatchesName(name)) continue;
    covered = true;
    if (!rule.Matches(name, type)) continue;
    if (const VerifiedSignature* sig = FirstAllowed(*this, rule, verified)) {
      return {true, sig->KeyID, "signed by a trusted publisher for " + rule.Namespace};
    }
  }
  if (covered) {
    return {
        false, {}, "a trust policy rule covers this namespace/type, but no allowed key matched"};
  }
  if (!RequireSignatures) {
    return {true, {}, "no trust policy rule matched; signatures are not required"};
  }
  for (const VerifiedSignature& sig : verified) {
    if (sig.Valid) {
      return {true,
              {},
              "no curated trust-policy rule covers this namespace, accepted on a valid, "
              "TOFU-consistent signature"};
    }
  }
  // Signatures that fail verification are named: "unsigned" would hide a
  // forgery or a signature of other content.
  if (std::string invalid = DescribeInvalid(verified); !invalid.empty()) {
    return {false, {}, invalid + ", and this host requires a valid signature for every package"};
  }
  return {false, {}, "unsigned, and this host requires a signature for every package by default"};
}

Decision Policy::Evaluate(GateKey key, const Subject& subject,
                          const std::vector<VerifiedSignature>& verified) const {
  const Answer by_name{subject.Name, Curated(subject.Name),
                       Evaluate(key, subject.Name, subject.Type, verified)};
  const std::vector<std::string_view> tails = RepositoryTails(subject);
  if (tails.empty()) return by_name.Decided;
  // The repository answers through the first tail a rule covers and
  // refuses, else the first covered one.
  Answer by_repository;
  for (std::string_view tail : tails) {
    if (!Curated(tail)) continue;
    Decision d = Evaluate(key, tail, subject.Type, verified);
    if (!by_repository.Covered || !d.Trusted) by_repository = {tail, true, std::move(d)};
    if (!by_repository.Decided.Trusted) break;
  }
  // No rule covers a tail: a repository of another name than the package
  // is named in a refusal of the name, with its own answer.
  if (!by_repository.Covered) {
    if (OtherRepository(subject).empty()) return by_name.Decided;
    by_repository = {subject.Repository, false,
                     Evaluate(key, subject.Repository, subject.Type, verified)};
  }
  return Combine(subject, by_name, by_repository);
}

Decision Policy::AllowsCapability(const Subject& subject, std::string_view capability,
                                  const std::vector<VerifiedSignature>& verified) const {
  Decision by_name = AllowsCapability(subject.Name, subject.Type, capability, verified);
  const std::string_view repository = OtherRepository(subject);
  if (repository.empty()) return by_name;
  return Combine(subject, {subject.Name, Curated(subject.Name), std::move(by_name)},
                 {repository, Curated(repository),
                  AllowsCapability(repository, subject.Type, capability, verified)});
}

Decision Policy::AllowsCapability(std::string_view name, std::string_view type,
                                  std::string_view capability,
                                  const std::vector<VerifiedSignature>& verified) const {
  bool granted = false;
  for (const Rule& rule : RulesOf(*this)) {
    if (!rule.Matches(name, type) || !Lists(rule.Capabilities, capability)) continue;
    granted = true;
    if (const VerifiedSignature* sig = FirstAllowed(*this, rule, verified)) {
      return {true, sig->KeyID,
              fmt::format("{} granted for {}, signed by {}", base::Quote(capability),
                          rule.Namespace, sig->KeyID)};
    }
  }
  if (granted) {
    return {false,
            {},
            fmt::format("a trust rule grants {} here, but no valid signature by one of its keys "
                        "was found",
                        base::Quote(capability))};
  }
  return {false, {}, fmt::format("no trust rule grants {} for {}", base::Quote(capability), name)};
}

int Policy::WithdrawCapability(std::string_view ns, const KeyID& key, std::string_view capability) {
  if (!Rules) return 0;
  int affected = 0;
  std::vector<Rule> out;
  for (const Rule& rule : *Rules) {
    size_t taken = rule.AllowedKeys.size();
    for (size_t i = 0; i < rule.AllowedKeys.size(); ++i) {
      if (rule.AllowedKeys[i].Is(key)) {
        taken = i;
        break;
      }
    }
    if (rule.Namespace != ns || taken == rule.AllowedKeys.size() ||
        !Lists(rule.Capabilities, capability)) {
      out.push_back(rule);
      continue;
    }
    ++affected;
    if (rule.AllowedKeys.size() > 1) {
      Rule others = rule;
      others.AllowedKeys.erase(others.AllowedKeys.begin() + static_cast<std::ptrdiff_t>(taken));
      out.push_back(std::move(others));
    }
    Rule single = rule;
    single.AllowedKeys = {rule.AllowedKeys[taken]};
    std::erase(single.Capabilities, capability);
    out.push_back(std::move(single));
  }
  Rules = std::move(out);
  return affected;
}

std::string DefaultPolicyPath(std::string_view home) {
  return base::path::Join({home, "trust-policy.json"});
}

base::json::Value ToJSON(const Rule& rule) {
  base::json::Value out = base::json::Value::object();
  out["namespace"] = rule.Namespace;
  json::PutIfNotEmpty(out, "type", rule.Type);
  if (rule.AllowedKeys.empty()) {
    out["allowed_keys"] = nullptr;
  } else {
    base::json::Value keys = base::json::Value::array();
    for (const KeyID& id : rule.AllowedKeys) keys.push_back(ToJSON(id));
    out["allowed_keys"] = std::move(keys);
  }
  json::PutIfNotEmpty(out, "capabilities", rule.Capabilities);
  return out;
}

base::json::Value ToJSON(const Policy& policy) {
  base::json::Value out = base::json::Value::object();
  out["require_signatures"] = policy.RequireSignatures;
  if (policy.Rules) {
    base::json::Value rules = base::json::Value::array();
    for (const Rule& rule : *policy.Rules) rules.push_back(ToJSON(rule));
    out["rules"] = std::move(rules);
  } else {
    out["rules"] = nullptr;
  }
  if (!policy.Keys.empty()) {
    base::json::Value keys = base::json::Value::object();
    for (const auto& [id, key] : policy.Keys) keys[id.str()] = key;
    out["keys"] = std::move(keys);
  }
  return out;
}

base::Error FromJSON(const base::json::Value& value, Rule& out) {
  if (auto err = json::CheckRecord(value, "trust.Rule")) return err;
  if (auto err = json::Field(value, "namespace", out.Namespace)) return err;
  if (auto err = json::Field(value, "type", out.Type)) return err;
  if (auto err = json::Field(value, "allowed_keys", [&](const base::json::Value& member) {
        return json::Elements(member, [&](const base::json::Value& element) {
          KeyID id;
          if (auto err = FromJSON(element, id)) return err;
          out.AllowedKeys.push_back(std::move(id));
          return base::Error{};
        });
      })) {
    return err;
  }
  return json::Field(value, "capabilities", out.Capabilities);
}

base::Error FromJSON(const base::json::Value& value, Policy& out) {
  if (auto err = json::CheckRecord(value, "trust.Policy")) return err;
  if (auto err = json::Field(value, "require_signatures", out.RequireSignatures)) return err;
  if (auto err = json::Field(value, "rules", [&](const base::json::Value& member) {
        std::vector<Rule> rules;
        base::Error err = json::Elements(member, [&](const base::json::Value& element) {
          Rule rule;
          if (auto err = FromJSON(element, rule)) return err;
          rules.push_back(std::move(rule));
          return base::Error{};
        });
        if (!err) out.Rules = std::move(rules);
        return err;
      })) {
    return err;
  }
  std::map<std::string, std::string> keys;
  if (auto err = json::Field(value, "keys", keys)) return err;
  for (auto& [id, key] : keys) out.Keys[KeyID(id)] = std::move(key);
  return {};
}

base::Result<Policy> LoadPolicy(const std::string& path) {
  Policy policy;
  base::Result<bool> found = internal::LoadJSON(
      path, [&](const base::json::Value& value) { return FromJSON(value, policy); });
  if (!found) return std::unexpected(found.error());
  // Only a missing file asks for signatures by default; a file that omits
  // the member reads as false.
  if (!*found) return Policy{.RequireSignatures = true};
  return policy;
}

}  // namespace qob::core::trust
