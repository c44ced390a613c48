#pragma once

// The records of the update check and the package list that every front
// end shows: an installed package or deployment with a newer version
// (Outdated), and one installed package with all its versions (Package).
// Plain values with their JSON forms.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/json.hpp"

namespace qob::pkgops {

// JSON keys name, installed, latest, pinned (when true), target (when set).
struct Outdated {
  std::string Name{};
  std::string Installed{};  // the active or deployed version
  std::string Latest{};     // the newer version, or for a deployment the one its pin names
  bool Pinned = false;      // the pin names the installed or deployed version
  std::string Target{};     // a deployment's target directory
  friend bool operator==(const Outdated&, const Outdated&) = default;
};

// What an update check found.
struct OutdatedReport {
  std::vector<pkgops::Outdated> Outdated{};
  // Packages (for deployments: "name (target)") whose registry did not
  // answer within the time limit.
  std::vector<std::string> Unchecked{};
  // Why each entry of Unchecked went unanswered: which registry and why,
  // wrapping the listing's failure.
  std::map<std::string, base::Error> Causes{};
};

// What one check of packages and deployments found.
struct UpdateReport {
  OutdatedReport Packages{};
  OutdatedReport Deployments{};
};

// JSON keys version, platform (when set), reference, digest (when set),
// installed_at.
struct PackageVersion {
  std::string Version{};
  std::string Platform{};  // os/arch[/variant]; empty when the receipt records none
  std::string Reference{};
  std::string Digest{};
  std::string InstalledAt{};  // RFC 3339
  friend bool operator==(const PackageVersion&, const PackageVersion&) = default;
};

// JSON keys name, type, active (always), pinned and repository (when set),
// versions.
struct Package {
  std::string Name{};
  std::string Type{};    // of its first receipt
  std::string Active{};  // in the default profile; empty when none
  std::string Pinned{};
  std::string Repository{};  // of the active version's reference, else the first found
  std::vector<PackageVersion> Versions{};  // in the store's order
  friend bool operator==(const Package&, const Package&) = default;
};

// Whether an update query's failure means that its registry could not be
// reached at all (no such host, refused connection, time-out, TLS), as
// opposed to a refusal or a missing repository.
bool IsUnreachable(const base::Error& err);

// The line that says an entry of Unchecked could not be checked, with its
// cause: "<entry>: could not check for updates: <cause>"; "(registry
// unreachable?)" stands in for a cause that was not kept. No line end.
std::string UncheckedLine(const std::string& entry,
                          const std::map<std::string, base::Error>& causes);

// The failure of a check that could not ask about entries (none when there
// are none); what names them ("acme/tool", "2 packages"). Its message is
// "could not check <what> for updates" and why: the cause of a lone entry;
// "(registry unreachable?)" when no registry could be reached (or no cause
// was kept); else each entry with its cause. Its exit code is the one the
// causes classify to when they all agree (5 when every registry refused
// the credentials), else 1.
base::Error UncheckedFailure(std::string_view what, const std::vector<std::string>& entries,
                             const std::map<std::string, base::Error>& causes);

base::json::Value ToJSON(const Outdated& o);
base::json::Value ToJSON(const PackageVersion& v);
base::json::Value ToJSON(const Package& p);

}  // namespace qob::pkgops
