// Summaries of SBOMs, vulnerability scans, VEX documents and provenance.

#include "internal/attest/summary.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "core/base/json.hpp"
#include "core/base/unicode.hpp"
#include "internal/attest/types.hpp"

namespace qob::attest {

namespace {

// ---- generic reading: a member of the wrong type counts as absent

const base::json::Value& EmptyObject() {
  // Built once on first use and kept until the program ends, so readers can hand out a reference
  // to it when a member is missing.
  static const base::json::Value kEmpty = base::json::Value::object();
  return kEmpty;
}

// The array counterpart of EmptyObject: a loop over it runs zero times, so callers of List need no
// test for a missing member.
const base::json::Value& EmptyList() {
  static const base::json::Value kEmpty = base::json::Value::array();
  return kEmpty;
}

// The member key of v; null when v is no object or has no such member.
const base::json::Value* Get(const base::json::Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

bool NonNull(const base::json::Value& v, std::string_view key) {
  const base::json::Value* m = Get(v, key);
  return m != nullptr && !m->is_null();
}

// The type is tested before get, so a number or a list yields the empty string instead of a failed
// conversion.
std::string Str(const base::json::Value& v, std::string_view key) {
  const base::json::Value* m = Get(v, key);
  return m != nullptr && m->is_string() ? m->get<std::string>() : std::string();
}

// The result refers into v or to the shared empty object, so calls can be nested without checks,
// but v must outlive the reference.
const base::json::Value& Obj(const base::json::Value& v, std::string_view key) {
  const base::json::Value* m = Get(v, key);
  return m != nullptr && m->is_object() ? *m : EmptyObject();
}

const base::json::Value& List(const base::json::Value& v, std::string_view key) {
  const base::json::Value* m = Get(v, key);
  return m != nullptr && m->is_array() ? *m : EmptyList();
}

// A list item that is not an object reads as an object without members.
const base::json::Value& AsObject(const base::json::Value& item) {
  return item.is_object() ? item : EmptyObject();
}

// ---- vulnerability counts

int SeverityRank(std::string_view severity) {
  const std::vector<std::string>& all = Severities();
  // The rank is the position in Severities: 0 for "critical", 5 for "unknown". A name not in the
  // list yields the list's size, 6, which add uses to detect it.
  return static_cast<int>(std::find(all.begin(), all.end(), severity) - all.begin());
}

// Each vulnerability id once, under its most severe reported severity.
class VulnCounts {
 public:
  void add(std::string id, std::string_view severity) {
    std::string sev = base::ToLower(severity);
    // Keeps every stored severity a member of Severities. SeverityList looks up only those names,
    // so a severity such as "moderate" would otherwise be counted but never printed.
    if (SeverityRank(sev) == static_cast<int>(Severities().size())) sev = "unknown";
    // Findings without an id must not merge under one empty key. The map's current size tells them
    // apart: two of them at the start become "#0" and "#1" and count twice.
    if (id.empty()) id = "#" + std::to_string(by_id_.size());
    auto [it, inserted] = by_id_.try_emplace(std::move(id), sev);
    // try_emplace leaves an existing entry untouched, so a repeated id is handled here: "low"
    // followed by "high" ends as "high", and the reverse order gives the same result.
    if (!inserted && SeverityRank(sev) < SeverityRank(it->second)) it->second = sev;
  }

  // Counts ids, not reports. A severity that no id has is missing from the result rather than
  // present with zero.
  std::map<std::string, int> PerSeverity() const {
    std::map<std::string, int> out;
    for (const auto& [id, severity] : by_id_) ++out[severity];
    return out;
  }

 private:
  std::map<std::string, std::string> by_id_;  // vulnerability id to severity
};

// ---- readers

Summary ReadSPDX(const base::json::Value& doc) {
  const auto meaningful = [](std::string s) {
    return s == "NOASSERTION" || s == "NONE" ? std::string() : s;
  };
  Summary s{.Kind = "sbom", .Format = Str(doc, "spdxVersion")};
  const base::json::Value& packages = List(doc, "packages");
  for (const base::json::Value& item : packages) {
    const base::json::Value& pkg = AsObject(item);
    std::string license = meaningful(Str(pkg, "licenseConcluded"));
    if (license.empty()) license = meaningful(Str(pkg, "licenseDeclared"));
    if (license.empty()) license = "unknown";
    // Items that are not objects land under "unknown" as well, so the licence counts add up to the
    // package count set below.
    ++s.Licenses[license];
  }
  s.Packages = static_cast<int>(packages.size());
  return s;
}

// Yields one licence per component, so that the licence counts add up to the components: the first
// entry with any text decides, and within it expression goes before id and id before name.
std::string ComponentLicense(const base::json::Value& component) {
  for (const base::json::Value& item : List(component, "licenses")) {
    const base::json::Value& entry = AsObject(item);
    const base::json::Value& license = Obj(entry, "license");
    for (std::string text : {Str(entry, "expression"), Str(license, "id"), Str(license, "name")}) {
      if (!text.empty()) return text;
    }
  }
  return "unknown";
}

// Counts nested components too, by recursing into each one's own list. s.Packages must already
// hold a value, because the increment dereferences the optional; ReadCycloneDX starts it at 0.
void WalkComponents(const base::json::Value& list, Summary& s) {
  for (const base::json::Value& item : list) {
    const base::json::Value& component = AsObject(item);
    *s.Packages += 1;
    ++s.Licenses[ComponentLicense(component)];
    WalkComponents(List(component, "components"), s);
  }
}

Summary ReadCycloneDX(const base::json::Value& doc, bool scan) {
  // Without a specVersion the text would end in a space; trimming leaves plain "CycloneDX".
  const std::string format(base::TrimSpace("CycloneDX " + Str(doc, "specVersion")));
  VulnCounts counts;
  const base::json::Value& vulnerabilities = List(doc, "vulnerabilities");
  for (const base::json::Value& item : vulnerabilities) {
    const base::json::Value& vuln = AsObject(item);
    std::string severity;
    // The first rating that names a severity decides. For ratings "x", an empty severity and
    // "Moderate", the first two read as empty and the third is taken, which add then files under
    // "unknown".
    for (const base::json::Value& rating : List(vuln, "ratings")) {
      severity = Str(AsObject(rating), "severity");
      if (!severity.empty()) break;
    }
    counts.add(Str(vuln, "id"), severity);
  }
  // A document is a scan report when the caller says so, or when it lists vulnerabilities and has
  // no components member or a null one. An empty components array is not null, so that document
  // stays an SBOM with 0 packages.
  if (scan || (!vulnerabilities.empty() && !NonNull(doc, "components"))) {
    return {.Kind = "vulnerabilities", .Format = format, .Vulnerabilities = counts.PerSeverity()};
  }
  Summary s{.Kind = "sbom", .Format = format, .Packages = 0};
  WalkComponents(List(doc, "components"), s);
  s.Vulnerabilities = counts.PerSeverity();
  return s;
}

Summary ReadVEX(const base::json::Value& doc) {
  Summary s{.Kind = "vex", .Format = "OpenVEX"};
  for (const base::json::Value& item : List(doc, "statements")) {
    std::string status = Str(AsObject(item), "status");
    ++s.VEX[status.empty() ? "unknown" : status];
  }
  return s;
}

// The first non-empty uri of the objects of list.
std::string FirstURI(const base::json::Value& list) {
  for (const base::json::Value& item : list) {
    if (std::string uri = Str(AsObject(item), "uri"); !uri.empty()) return uri;
  }
  return "";
}

Summary ReadProvenance(const base::json::Value& doc) {
  // Only provenance v1 has a buildDefinition object; anything else, including a buildDefinition of
  // another type, is read with the v0.2 layout.
  if (const base::json::Value* def = Get(doc, "buildDefinition");
      def != nullptr && def->is_object()) {
    return {.Kind = "provenance",
            .Format = "SLSA v1",
            .Builder = Str(Obj(Obj(doc, "runDetails"), "builder"), "id"),
            .BuildType = Str(*def, "buildType"),
            .Source = FirstURI(List(*def, "resolvedDependencies"))};
  }
  std::string source = Str(Obj(Obj(doc, "invocation"), "configSource"), "uri");
  // The materials are consulted only when configSource gives no uri, so the source the build was
  // started from takes precedence.
  if (source.empty()) source = FirstURI(List(doc, "materials"));
  return {.Kind = "provenance",
          .Format = "SLSA v0.2",
          .Builder = Str(Obj(doc, "builder"), "id"),
          .BuildType = Str(doc, "buildType"),
          .Source = std::move(source)};
}

std::optional<Summary> ReadScan(const base::json::Value& doc) {
  // The cosign predicate wraps the scanner's own report in scanner.result. Each recursion goes one
  // level deeper into the document, so it ends, and a wrapper without a result object gives no
  // summary.
  if (const base::json::Value* scanner = Get(doc, "scanner");
      scanner != nullptr && scanner->is_object()) {
    const base::json::Value* result = Get(*scanner, "result");
    if (result == nullptr || !result->is_object()) return std::nullopt;
    return ReadScan(*result);
  }
  VulnCounts counts;
  const base::json::Value* results = Get(doc, "Results");
  // A Trivy report may come without a Results array. SchemaVersion and ArtifactName together then
  // identify it, and it is summarised as "no vulnerabilities" instead of being rejected.
  if ((results != nullptr && results->is_array()) ||
      (NonNull(doc, "SchemaVersion") && NonNull(doc, "ArtifactName"))) {
    for (const base::json::Value& result : List(doc, "Results")) {
      if (!result.is_object()) continue;
      for (const base::json::Value& vuln : List(result, "Vulnerabilities")) {
        // Skipped rather than read as an empty object, because add would count such an item as one
        // more vulnerability without an id.
        if (!vuln.is_object()) continue;
        counts.add(Str(vuln, "VulnerabilityID"), Str(vuln, "Severity"));
      }
    }
    return Summary{
        .Kind = "vulnerabilities", .Format = "Trivy", .Vulnerabilities = counts.PerSeverity()};
  }
  if (const base::json::Value* matches = Get(doc, "matches");
      matches != nullptr && matches->is_array()) {
    for (const base::json::Value& match : *matches) {
      const base::json::Value& vuln = Obj(AsObject(match), "vulnerability");
      counts.add(Str(vuln, "id"), Str(vuln, "severity"));
    }
    return Summary{
        .Kind = "vulnerabilities", .Format = "Grype", .Vulnerabilities = counts.PerSeverity()};
  }
  return std::nullopt;
}

// ---- text

// The URI up to and including the first slash after its host name.
std::string UpToHost(std::string_view uri) {
  const std::size_t scheme = uri.find("://");
  const std::size_t slash = uri.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
  return std::string(uri.substr(0, slash == std::string_view::npos ? uri.size() : slash + 1));
}

// The URI up to and including its last slash.
std::string UpToLastSlash(std::string_view uri) {
  return std::string(uri.substr(0, uri.rfind('/') + 1));
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

std::string Counted(int n, std::string_view word) {
  return n == 1 ? fmt::format("1 {}", word) : fmt::format("{} {}s", n, word);
}

// Walks Severities instead of the map, whose order is alphabetical, so the most severe comes
// first: low 2 and critical 1 print as "1 critical, 2 low".
std::string SeverityList(const std::map<std::string, int>& counts) {
  std::vector<std::string> parts;
  for (const std::string& severity : Severities()) {
    auto it = counts.find(severity);
    if (it != counts.end() && it->second > 0)
      parts.push_back(fmt::format("{} {}", it->second, severity));
  }
  return fmt::format("{}", fmt::join(parts, ", "));
}

std::string TopList(const std::map<std::string, int>& counts, std::size_t limit) {
  std::vector<std::pair<std::string, int>> sorted(counts.begin(), counts.end());
  // The pairs arrive in the map's key order and the sort is stable, so equal counts stay
  // alphabetical and the text is reproducible.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::string> parts;
  for (std::size_t i = 0; i < sorted.size() && i < limit; ++i) {
    parts.push_back(fmt::format("{} {}", sorted[i].first, sorted[i].second));
  }
  // Counts the names left out, not their occurrences: five licences with limit 3 end in "+2 more".
  if (sorted.size() > limit) parts.push_back(fmt::format("+{} more", sorted.size() - limit));
  return fmt::format("{}", fmt::join(parts, ", "));
}

// head, then " · " and each non-empty part.
std::string Dotted(std::string head, std::initializer_list<std::string> parts) {
  for (const std::string& part : parts) {
    if (!part.empty()) head += " \u00b7 " + part;
  }
  return head;
}

std::string Text(const Summary& s) {
  if (s.Kind == "sbom") {
    return Dotted(Counted(s.Packages.value_or(0), "package"),
                  {TopList(s.Licenses, 3), SeverityList(s.Vulnerabilities)});
  }
  if (s.Kind == "vulnerabilities") {
    std::string list = SeverityList(s.Vulnerabilities);
    return list.empty() ? "no vulnerabilities" : list;
  }
  if (s.Kind == "vex") {
    int total = 0;
    for (const auto& [status, n] : s.VEX) total += n;
    return Dotted(Counted(total, "statement"), {TopList(s.VEX, 4)});
  }
  if (s.Kind == "provenance") {
    std::vector<std::string> parts;
    if (!s.Builder.empty()) parts.push_back("built by " + s.Builder);
    if (!s.Source.empty()) parts.push_back("from " + s.Source);
    // The build type stands in only when neither builder nor source is known; it may itself be
    // empty.
    if (parts.empty()) return s.BuildType;
    return fmt::format("{}", fmt::join(parts, " "));
  }
  return "";
}

std::optional<Summary> Read(const base::json::Value& doc, std::string_view predicate_type) {
  if (NonNull(doc, "spdxVersion")) return ReadSPDX(doc);
  if (const base::json::Value* format = Get(doc, "bomFormat");
      format != nullptr && format->is_string() && *format == "CycloneDX") {
    return ReadCycloneDX(doc, predicate_type == PredicateTypes().at("vuln"));
  }
  // Only the host part has to match, so other OpenVEX versions under the same host are accepted
  // too.
  if (StartsWith(predicate_type, UpToHost(PredicateTypes().at("openvex"))) ||
      (NonNull(doc, "statements") && NonNull(doc, "@context"))) {
    return ReadVEX(doc);
  }
  if (StartsWith(predicate_type, UpToLastSlash(PredicateTypes().at("slsa")))) {
    return ReadProvenance(doc);
  }
  // Comes last because it is the only reader that can decline; the others summarise whatever they
  // are given.
  return ReadScan(doc);
}

}  // namespace

const std::vector<std::string>& Severities() {
  static const std::vector<std::string> kSeverities = {"critical", "high",       "medium",
                                                       "low",      "negligible", "unknown"};
  return kSeverities;
}

std::optional<Summary> Summarize(const Statement& statement) {
  if (statement.Predicate.empty()) return std::nullopt;
  base::Result<base::json::Value> doc = base::json::Parse(statement.Predicate);
  // A null document is let through and reads as one without members, so the predicate type alone
  // decides whether it gets a summary.
  if (!doc || !(doc->is_object() || doc->is_null())) return std::nullopt;
  std::optional<Summary> s = Read(*doc, statement.PredicateType);
  // The text is derived from the other fields, so it is set once the reader has filled them.
  if (s) s->Text = Text(*s);
  return s;
}

base::json::Value ToJSON(const Summary& s) {
  base::json::Value out = base::json::Value::object();
  out["kind"] = s.Kind;
  base::json::PutIfNotEmpty(out, "format", s.Format);
  // Tests for presence, not value: an SBOM with 0 packages still writes the member, while other
  // kinds leave it out.
  if (s.Packages) out["packages"] = *s.Packages;
  base::json::PutIfNotEmpty(out, "licenses", s.Licenses);
  base::json::PutIfNotEmpty(out, "vulnerabilities", s.Vulnerabilities);
  base::json::PutIfNotEmpty(out, "vex", s.VEX);
  base::json::PutIfNotEmpty(out, "builder", s.Builder);
  base::json::PutIfNotEmpty(out, "build_type", s.BuildType);
  base::json::PutIfNotEmpty(out, "source", s.Source);
  out["text"] = s.Text;
  return out;
}

}  // namespace qob::attest
