/*
 * Works from a list of receipts taken once at the start, and looks up a package's active versions
 * in the profiles only when its first receipt comes up.
 */
#include "internal/install/prune.hpp"

#include <map>
#include <set>

#include "internal/install/install.hpp"
#include "internal/install/profiles.hpp"

namespace qob::install {

base::Result<std::vector<store::Receipt>> Prune(const std::string& home, const std::string& name,
                                                bool dry_run) {
  base::Result<std::vector<store::Receipt>> all = List(home);
  if (!all) return std::unexpected(all.error());
  std::map<std::string, std::set<std::string>> keep;  // per package: versions active somewhere
  std::vector<store::Receipt> out;
  for (const store::Receipt& r : *all) {
    if (!name.empty() && r.Name != name) continue;
    auto it = keep.find(r.Name);
    if (it == keep.end()) {
      base::Result<std::map<std::string, std::string>> active =
          ActiveVersionsByProfile(home, r.Name);
      if (!active) return std::unexpected(active.error());
      std::set<std::string> versions;
      for (const auto& [profile, version] : *active) versions.insert(version);
      // A package active nowhere gets an empty set, which still counts as looked up and lets all
      // its versions go.
      it = keep.emplace(r.Name, std::move(versions)).first;
    }
    // With 1.0.0 and 2.0.0 installed and only 2.0.0 active, 1.0.0 passes this check and 2.0.0 is
    // skipped.
    if (it->second.count(r.Version) != 0) continue;
    if (dry_run) {
      out.push_back(r);
      continue;
    }
    base::Result<std::vector<store::Receipt>> removed = Remove(home, r.Name, r.Version);
    if (!removed) return std::unexpected(removed.error());
    out.insert(out.end(), removed->begin(), removed->end());
  }
  return out;
}

}  // namespace qob::install
