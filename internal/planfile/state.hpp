#pragma once

// Plan records: what one plan, known by its name, owns in a store (the
// packages its install entries named and the (package, target) pairs of its
// deploy entries), the plan file last applied under that name and when
// that apply finished. A sync apply removes only what the record owns, so
// a package installed by hand or by a plan of another name is never
// removed. One file per plan, <data home>/plans/<name>.json, JSON indented
// by two spaces and a line feed, mode 0600:
//
//   {"name": "web", "file": "/etc/web.yaml", "install": ["acme/tool"],
//    "deploy": [{"package": "acme/site", "target": "/srv/site"}],
//    "applied_at": "2026-01-02T03:04:05Z"}
//
// No lock here: records are written by applies, under the store lock their
// caller holds; a write is one rename, so a reader sees the old record or
// the new one, never a part.

#include <optional>
#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "core/base/time.hpp"

namespace qob::planfile {

// One deployment a plan owns.
struct Deployment {
  std::string Package{};
  std::string Target{};  // absolute and clean, as the plan expanded it
  friend bool operator==(const Deployment&, const Deployment&) = default;
};

// The plan record. The lists are optional so that a record built afresh
// writes an empty list as [] while one whose lists came out of Union empty
// on both sides writes null; readers treat null as empty.
struct State {
  std::string Name{};
  std::string File{};  // omitted when empty
  std::optional<std::vector<std::string>> Install{};
  std::optional<std::vector<Deployment>> Deploy{};
  base::Time AppliedAt{};  // UTC; omitted when zero

  // Whether install holds name, or deploy holds exactly (package, target).
  bool HasInstall(const std::string& name) const;
  bool HasDeploy(const std::string& package, const std::string& target) const;

  // A new record: Name, File and AppliedAt of this one, this one's lists
  // followed by each entry of other's that they do not hold yet, in other's
  // order. Neither input changes.
  State Union(const State& other) const;

  friend bool operator==(const State&, const State&) = default;
};

// The JSON form (keys name, file, install, deploy, applied_at) and its
// decoding (unknown keys ignored).
base::json::Value ToJSON(const State& s);
base::Error FromJSON(const base::json::Value& value, State& out);

// <home>/plans.
std::string StatesDir(const std::string& home);

// The record of name: exists false and a record of only the name when the
// file is missing; exists true with the stored record otherwise. A name
// that does not match the plan-name pattern is refused ("invalid plan name
// %q") before it becomes a path. Undecodable content: "plan record %s: %w"
// with the file's path. Other read failures are returned unchanged.
struct ReadResult {
  State Record{};
  bool Exists = false;
};
base::Result<ReadResult> ReadState(const std::string& home, const std::string& name);

// Writes s to <home>/plans/<name>.json (creating the directory, 0755)
// through a temporary ".plan-*.json" file and one rename. "invalid plan
// name %q" for a name outside the pattern, before anything is created.
base::Error WriteState(const std::string& home, const State& s);

// Every record under <home>/plans (files "<name>.json" whose stem matches
// the pattern; other entries, temporary files among them, are skipped),
// sorted by name. No directory gives an empty list; the first failing read
// ends the listing with its error.
base::Result<std::vector<State>> ListStates(const std::string& home);

}  // namespace qob::planfile
