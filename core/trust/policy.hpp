#pragma once

// The trust policy of this host (trust-policy.json in the data home): rules
// that name a namespace pattern, optionally a package type, the key IDs
// trusted there and the setup capabilities granted to them; a switch that
// requires a signature on every package no rule covers; and the public keys
// recorded for the IDs that rules name. A rule makes its namespace curated:
// only that rule's keys admit packages there. Decisions look at verified
// signatures only.
//
// A Policy is a plain value; the queries do not change it, the changing
// operations change it in memory only. The file is changed only under the
// trust lock (ChangePolicy and ChangeTrustFiles of files.hpp).

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "core/trust/keyid.hpp"
#include "core/trust/signature.hpp"

namespace qob::core::trust {

// One rule.
struct Rule {
  // "*" for every name, "x/*" for every name starting with "x/", else one
  // exact name (letter case included).
  std::string Namespace{};
  std::string Type{};                       // when set, only packages of this type
  std::vector<trust::KeyID> AllowedKeys{};  // written as null when empty
  std::vector<std::string> Capabilities{};  // install-operation kinds; omitted when empty

  // True when the namespace pattern matches the package name.
  bool MatchesName(std::string_view name) const;
  // MatchesName and the type is empty or equal to type.
  bool Matches(std::string_view name, std::string_view type) const;

  friend bool operator==(const Rule&, const Rule&) = default;
};

// The answer of Evaluate and AllowsCapability.
struct Decision {
  bool Trusted = false;
  trust::KeyID MatchedKey{};  // the signature's ID that decided; empty when no key did
  std::string Reason{};       // a sentence for the user

  friend bool operator==(const Decision&, const Decision&) = default;
};

// The package a decision is about: the name its manifest gives, its type,
// and the repository path it comes from (without the registry host; empty
// when unknown). The name is the package's own claim, and a source prefix
// or a mirror puts the repository under leading elements of its own, so
// for admission a rule covers the package when its pattern matches the
// name or any tail of the repository path at a "/" ("acme/editor" of
// "team/acme/editor"), and every one of them that a rule covers must
// admit it.
struct Subject {
  std::string_view Name;
  std::string_view Type;
  std::string_view Repository;
};

struct Admission;
namespace testing {
struct GateKeyMaker;
}

// The passkey of the admission decision: only the gate (Admit, gate.hpp)
// and the tests (testing.hpp) make one. PinKeys, Evaluate and
// ReconcileKeys (known_keys.hpp), which decide what a package is admitted
// with and pin its keys, take it, so that nothing reaches that decision
// but through the gate.
class GateKey {
 private:
  GateKey() = default;
  friend base::Error Admit(std::string_view home, const Admission& admission,
                           const std::vector<VerifiedSignature>& verified);
  friend struct testing::GateKeyMaker;
};

// The policy. The zero value requires nothing and has no rules.
struct Policy {
  bool RequireSignatures = false;
  std::optional<std::vector<Rule>> Rules{};    // null when there is no list at all
  std::map<trust::KeyID, std::string> Keys{};  // ID to key text; omitted when empty

  // True when any rule's pattern matches name, whatever its type.
  bool Curated(std::string_view name) const;

  // The key recorded for an ID equal by value; empty when none.
  std::string KeyFor(const trust::KeyID& id) const;

  // Records key under the canonical ID, replacing every member equal by
  // value.
  void SetKey(const trust::KeyID& id, const std::string& key);

  // For the rules that match the package, binds each allowed ID without a
  // recorded key to the key of the first valid signature with that ID that
  // carries key text, and warns about it. True when it recorded a key.
  bool PinKeys(GateKey key, std::string_view name, std::string_view type,
               const std::vector<VerifiedSignature>& verified);
  // PinKeys for the subject's name and for each tail of its repository
  // path.
  bool PinKeys(GateKey key, const Subject& subject, const std::vector<VerifiedSignature>& verified);

  // Removes recorded keys whose ID no rule names.
  void DropUnusedKeys();

  // May this package be installed here.
  Decision Evaluate(GateKey key, std::string_view name, std::string_view type,
                    const std::vector<VerifiedSignature>& verified) const;
  // Evaluate for the subject's name and for each tail of its repository
  // path: trusted when every one of them that a rule covers is trusted (the
  // name's answer when no rule covers any); a refusal names the name's
  // answer and that of the first covered tail that refuses (or of the
  // repository), "as %s (its name): %s; as %s (the repository it comes
  // from[, %s]): %s".
  Decision Evaluate(GateKey key, const Subject& subject,
                    const std::vector<VerifiedSignature>& verified) const;

  // May setup use capability for this package.
  Decision AllowsCapability(std::string_view name, std::string_view type,
                            std::string_view capability,
                            const std::vector<VerifiedSignature>& verified) const;
  // AllowsCapability for the subject's name and its whole repository path
  // (not its tails: a grant names one exact package, and a "*" rule would
  // cover every tail), combined as Evaluate combines them.
  Decision AllowsCapability(const Subject& subject, std::string_view capability,
                            const std::vector<VerifiedSignature>& verified) const;

  // Withdraws capability from key in the rules whose namespace is exactly
  // ns: such a rule is split into one for its other keys (capabilities
  // unchanged) and one for key alone without the capability. Returns the
  // number of rules split.
  int WithdrawCapability(std::string_view ns, const trust::KeyID& key, std::string_view capability);

  friend bool operator==(const Policy&, const Policy&) = default;
};

// The data home joined with "trust-policy.json".
std::string DefaultPolicyPath(std::string_view home);

// Reads the policy file. A missing file gives a policy that requires
// signatures and has no rules; other read errors are returned unchanged;
// malformed JSON gives "parse <path>: <why>".
base::Result<Policy> LoadPolicy(const std::string& path);

// The JSON of a policy: require_signatures, rules, keys.
base::json::Value ToJSON(const Policy& policy);
base::json::Value ToJSON(const Rule& rule);

// Reads a policy or rule leniently.
base::Error FromJSON(const base::json::Value& value, Policy& out);
base::Error FromJSON(const base::json::Value& value, Rule& out);

}  // namespace qob::core::trust
