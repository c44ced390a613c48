// Section rules shared by every recipe type (steps, vars, per-platform
// environment tables, attestations, site and theme) and the run order of the
// build steps.

#include "internal/recipe/rules.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <queue>
#include <set>
#include <tuple>
#include <unordered_map>

#include "core/base/quote.hpp"
#include "internal/attest/predicate/predicate.hpp"
#include "internal/recipe/platform_keys.hpp"

namespace qob::recipe {

namespace {

// A recipe's type words in messages.
constexpr std::string_view kSite = "site";

// Shared by validateSite and validateTheme. One non-empty key of the four is enough; Files,
// Depends and Build are not looked at, so both types may use them.
bool HasPackageContent(const Recipe& r) {
  return !r.Entrypoints.empty() || !r.SharedDirs.empty() || !r.Install.Operations.empty() ||
         !r.Capabilities.empty();
}

}  // namespace

// Stores each platform in up to three forms, which turns matching into a set lookup. linux/arm
// with variant v7 gives linux, linux/arm and linux/arm/v7; linux/amd64 without a variant gives
// only two, so the key linux/amd64/v1 does not match it.
PlatformKeys::PlatformKeys(const std::vector<platform::Platform>& platforms) {
  for (const platform::Platform& p : platforms) {
    os_.insert(p.OS);
    os_arch_.insert(p.OS + "/" + p.Arch);
    if (!p.Variant.empty()) os_arch_variant_.insert(p.OS + "/" + p.Arch + "/" + p.Variant);
  }
}

// The number of slashes picks the one set to search, so a key is compared as a whole string:
// linux/arm does not match a declared linux/arm64. The form of the key is not checked here;
// callers that take keys from a recipe do that first.
bool PlatformKeys::MatchesAny(std::string_view key) const {
  switch (std::ranges::count(key, '/')) {
    case 0:
      return os_.contains(key);
    case 1:
      return os_arch_.contains(key);
    default:
      return os_arch_variant_.contains(key);
  }
}

bool platformKeyMatches(std::string_view key, const platform::Platform& p) {
  return PlatformKeys({p}).MatchesAny(key);
}

base::Error validatePlatformEnv(const Recipe& r, std::string_view label, const PlatformEnv& table) {
  if (table.empty()) return {};
  const PlatformKeys declared(r.Platforms);
  for (const auto& [key, entries] : table) {
    std::size_t parts = 1;
    bool empty_part = key.empty() || key.front() == '/' || key.back() == '/';
    // Parts are slashes plus one, and two slashes in a row mean an empty part; the ends were
    // tested above. a/b/c/d counts four parts and a//b has an empty one, so both are refused.
    for (std::size_t i = 0; i < key.size(); ++i) {
      if (key[i] != '/') continue;
      ++parts;
      if (i + 1 < key.size() && key[i + 1] == '/') empty_part = true;
    }
    if (parts > 3 || empty_part) {
      return base::Errorf("{}: invalid platform key {} (want os, os/arch, or os/arch/variant)",
                          label, base::Quote(key));
    }
    // With no platforms declared there is nothing to compare with, and a well-formed key such as
    // darwin passes.
    if (!r.Platforms.empty() && !declared.MatchesAny(key)) {
      return base::Errorf("{}: key {} matches none of the declared platforms ({})", label,
                          base::Quote(key), platform::FormatList(r.Platforms));
    }
    for (const std::string& entry : entries) {
      // Only a missing name is refused: =x fails, while HOME without a value, A= and B=x=y pass.
      if (entry.empty() || entry.front() == '=') {
        return base::Errorf("{}[{}]: invalid env entry {}", label, key, base::Quote(entry));
      }
    }
  }
  return {};
}

// Checks each step on its own first and the names and needs afterwards, so an empty run in a later
// step is reported before a duplicate name. The order that OrderedSteps returns is dropped; only
// its error counts here.
base::Error validateSteps(const Recipe& r) {
  for (std::size_t i = 0; i < r.Build.Steps.size(); ++i) {
    const Step& step = r.Build.Steps[i];
    if (step.Run.empty()) return base::Errorf("build step {}: run must not be empty", i);
    if (auto err = validatePlatformEnv(r, fmt::format("build step {}: platform_env", i),
                                       step.PlatformEnv)) {
      return err;
    }
  }
  base::Result<std::vector<Step>> ordered = r.Build.OrderedSteps();
  if (!ordered) return ordered.error();
  return {};
}

base::Error validateVars(const Recipe& r) {
  // Holds views into r.Vars, which outlives the set. A name must be non-empty and unique; its
  // characters are not restricted.
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < r.Vars.size(); ++i) {
    const VarSpec& var = r.Vars[i];
    if (var.Name.empty()) return base::Errorf("var {}: name must not be empty", i);
    if (!seen.insert(var.Name).second) {
      return base::Errorf("duplicate var name {}", base::Quote(var.Name));
    }
    if (var.Run.empty())
      return base::Errorf("var {}: run must not be empty", base::Quote(var.Name));
    if (auto err = validatePlatformEnv(
            r, fmt::format("var {}: platform_env", base::Quote(var.Name)), var.PlatformEnv)) {
      return err;
    }
  }
  return {};
}

base::Error validateAttestations(const Recipe& r) {
  // Compares the full triple, unlike the keys of platform_env: an attestation for linux/arm does
  // not match a declared linux/arm/v7.
  std::set<std::tuple<std::string_view, std::string_view, std::string_view>> declared;
  for (const platform::Platform& p : r.Platforms) declared.emplace(p.OS, p.Arch, p.Variant);
  for (std::size_t i = 0; i < r.Attestations.size(); ++i) {
    const AttestationSpec& a = r.Attestations[i];
    if (base::Result<std::string> uri = attest::predicate::URI(a.Type); !uri) {
      return base::Errorf("attestation {}: {}", i, uri.error());
    }
    if (a.File.empty()) return base::Errorf("attestation {}: file must not be empty", i);
    if (a.File.find("{{.Vars.") != std::string::npos) {
      // fmt prints a doubled brace as one, so {{{{.OS}}}} comes out as {{.OS}} in the message.
      return base::Errorf(
          "attestation {}: file cannot use a var (vars exist during the build, not when "
          "publishing); use {{{{.OS}}}}/{{{{.Arch}}}}/{{{{.Variant}}}}/{{{{.Ext}}}}",
          i);
    }
    if (a.PerPlatform() && !a.Platform.empty()) {
      return base::Errorf(
          "attestation {}: a file with a platform placeholder is attached once per platform; "
          "drop platform: {}",
          i, a.Platform);
    }
    if (a.Platform.empty()) continue;
    base::Result<platform::Platform> p = platform::Parse(a.Platform);
    if (!p) return base::Errorf("attestation {}: {}", i, p.error());
    if (!r.Platforms.empty() && !declared.contains({p->OS, p->Arch, p->Variant})) {
      return base::Errorf("attestation {}: platform {} is not one of the recipe's platforms", i,
                          a.Platform);
    }
  }
  return {};
}

base::Error validateSite(const Recipe& r) {
  if (r.Type != kSite) {
    if (r.Site) {
      return base::Errorf("site is only meaningful for type {}, got {}", base::Quote(kSite),
                          base::Quote(r.Type));
    }
    return {};
  }
  if (!r.Platforms.empty()) return base::NewError("a site is platform-neutral: remove platforms");
  if (HasPackageContent(r)) {
    return base::NewError(
        "a site has no entrypoints, shared_dirs, install operations or capabilities");
  }
  if (r.Installer) return base::NewError("a site has no installer");
  if (r.Site) {
    // A copy, because r must keep its placeholder for the build. Only ProgramVersion is blanked,
    // which Site::Validate accepts; a placeholder in Channel is still refused.
    manifest::Site site = *r.Site;
    // A version made of vars is known only at build time.
    if (site.ProgramVersion.find("{{") != std::string::npos) site.ProgramVersion.clear();
    return site.Validate();
  }
  return {};
}

base::Error validateTheme(const Recipe& r) {
  if (r.Type != "theme") return {};
  if (!r.Platforms.empty()) return base::NewError("a theme is platform-neutral: remove platforms");
  if (HasPackageContent(r)) {
    return base::NewError(
        "a theme has no entrypoints, shared_dirs, install operations or capabilities");
  }
  if (r.Installer) return base::NewError("a theme has no installer");
  return {};
}

// Returns copies of the steps in run order, or the first error: duplicate names, then unknown or
// self needs in step order, then a cycle. Names come first because a need can be resolved only
// when each name means one step.
base::Result<std::vector<Step>> BuildSpec::OrderedSteps() const {
  const std::size_t n = Steps.size();
  std::unordered_map<std::string_view, std::size_t> index;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& name = Steps[i].Name;
    // Unnamed steps stay out of the index: there may be several, and no step can need them.
    if (name.empty()) continue;
    if (!index.emplace(name, i).second) {
      return std::unexpected(base::Errorf("duplicate build step name {}", base::Quote(name)));
    }
  }

  // unmet[i] counts the needs of step i that have not run, and dependents[j] lists the steps
  // waiting for j. A need listed twice adds two to the count and two entries to the list, so the
  // count still ends at zero.
  std::vector<std::size_t> unmet(n, 0);
  std::vector<std::vector<std::size_t>> dependents(n);
  for (std::size_t i = 0; i < n; ++i) {
    for (const std::string& need : Steps[i].Needs) {
      auto it = need.empty() ? index.end() : index.find(need);
      if (it == index.end()) {
        return std::unexpected(
            base::Errorf("build step {}: needs unknown step {}", i, base::Quote(need)));
      }
      if (it->second == i) {
        return std::unexpected(
            base::Errorf("build step {}: cannot need itself", base::Quote(Steps[i].Name)));
      }
      ++unmet[i];
      dependents[it->second].push_back(i);
    }
  }

  // Kahn's algorithm: among the steps whose needs are all met, the lowest
  // index runs next. A min-heap of the ready indices gives exactly that.
  std::priority_queue<std::size_t, std::vector<std::size_t>, std::greater<>> ready;
  for (std::size_t i = 0; i < n; ++i) {
    if (unmet[i] == 0) ready.push(i);
  }
  std::vector<Step> out;
  out.reserve(n);
  while (!ready.empty()) {
    const std::size_t i = ready.top();
    ready.pop();
    out.push_back(Steps[i]);
    // Take c needing a, then b, a, and d needing c and b. At the start b and a are ready; b runs,
    // a releases c, c releases d, and the result is b, a, c, d.
    for (std::size_t d : dependents[i]) {
      if (--unmet[d] == 0) ready.push(d);
    }
  }
  // A step in a cycle, or waiting behind one, never gets down to zero and never enters the heap,
  // so the output is shorter than the input. An empty list passes with 0 on both sides.
  if (out.size() != n) {
    return std::unexpected(base::NewError("build steps have a dependency cycle in \"needs\""));
  }
  return out;
}

}  // namespace qob::recipe
