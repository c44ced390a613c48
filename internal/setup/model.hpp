#pragma once

// The records of install operations (desktop application entries, VS Code
// extensions, service definitions) that setup plans carry: the change the
// planner produces for one declared operation, with its action, and the
// trust grant that would unblock a blocked one. Plain values; the JSON
// forms are for review, display and plan fingerprints only.

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qob::setup {

// What applying a change does (the Action of a Change).
inline constexpr std::string_view ActionCreate = "create";        // no receipt entry yet: written
inline constexpr std::string_view ActionUpdate = "update";        // recorded, differs: rewritten
inline constexpr std::string_view ActionRemove = "remove";        // recorded, no longer declared
inline constexpr std::string_view ActionUnchanged = "unchanged";  // recorded and on disk as planned
inline constexpr std::string_view ActionConflict = "conflict";    // unrecorded file in the way
inline constexpr std::string_view ActionBlocked = "blocked";      // refused by the trust test
inline constexpr std::string_view ActionUnsupported = "unsupported";  // not on this host

// A trust rule that would allow a package's namespace one capability with
// one key. JSON keys namespace, capability, key.
struct Grant {
  std::string Namespace{};   // a package name
  std::string Capability{};  // an operation kind
  std::string Key{};         // a key ID

  // The nine words of the command line that adds the grant: trust policy
  // allow --namespace N --capability C --key K.
  std::vector<std::string> Args() const;
  friend bool operator==(const Grant&, const Grant&) = default;
};

// One row of a setup plan. JSON keys in field order; version, files,
// reason, hint and grant are left out when empty or absent.
struct Change {
  std::string Package{};
  std::string Version{};
  std::string Op{};     // operation kind
  std::string Key{};    // operation key, "kind:identifier"
  std::string Label{};  // names the operation for people
  std::string Action{};
  std::vector<std::string> Files{};
  std::string Reason{};
  std::string Hint{};
  std::optional<setup::Grant> Grant{};

  // True for create, update and remove.
  bool Pending() const;
  friend bool operator==(const Change&, const Change&) = default;
};

nlohmann::ordered_json ToJSON(const Grant& g);
nlohmann::ordered_json ToJSON(const Change& c);

}  // namespace qob::setup
