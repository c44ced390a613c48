#include "cmd/qob/attestation_pages.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "cmd/qob/attest.hpp"
#include "cmd/qob/helpers.hpp"
#include "core/tui/sanitize.hpp"
#include "internal/attest/summary.hpp"
#include "internal/attest/types.hpp"
#include "internal/pkgops/ops.hpp"

namespace qob::cmd::qob {
namespace {

// Outside text as one line of the page (every control and line break as
// U+FFFD) with "|" written as "\|", so that a value stays in its table cell
// and can never start a line of its own: a heading, a quote or a fence.
std::string cell(std::string_view text) {
  std::string out;
  for (char c : core::tui::OneLine(text, core::tui::kReplacement)) {
    if (c == '|') out += '\\';
    out += c;
  }
  return out;
}

// Outside text as a paragraph line: a cell whose first character cannot
// open a block (a zero-width space goes before one that could).
std::string paragraph(std::string_view text) {
  std::string out = cell(text);
  const std::size_t digits = out.find_first_not_of("0123456789");
  const bool numbered =
      digits > 0 && digits != std::string::npos && (out[digits] == '.' || out[digits] == ')');
  if (numbered ||
      (!out.empty() && std::string_view("#>-+*=|`~").find(out[0]) != std::string::npos)) {
    out.insert(0, "\u200b");
  }
  return out;
}

// A code fence longer than every run of backticks in text, so that text
// cannot end the code block.
std::string fenceFor(std::string_view text) {
  std::size_t longest = 0, run = 0;
  for (char c : text) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return std::string(std::max<std::size_t>(3, longest + 1), '`');
}

void addRow(std::string& page, std::string_view label, std::string_view value) {
  if (value.empty()) return;
  page += fmt::format("| {} | {} |\n", cell(label), cell(value));
}

// A sub-table of the summary, left out when no row has a value.
void addTable(std::string& page, std::string_view group,
              const std::vector<std::vector<std::string>>& rows) {
  bool any = false;
  for (const std::vector<std::string>& row : rows) any = any || !row[1].empty();
  if (!any) return;
  page += fmt::format("\n| {} | |\n|---|---|\n", cell(group));
  for (const std::vector<std::string>& row : rows) addRow(page, row[0], row[1]);
}

void addSummary(std::string& page, const attest::Summary& summary) {
  std::string text = summary.Text;
  if (!summary.Format.empty()) text += " (" + summary.Format + ")";
  page += "\n## Summary\n\n" + paragraph(text);
  page += "\n";
  std::vector<std::vector<std::string>> severity;
  for (const std::string& name : attest::Severities()) {
    auto it = summary.Vulnerabilities.find(name);
    if (it != summary.Vulnerabilities.end() && it->second > 0) {
      severity.push_back({name, std::to_string(it->second)});
    }
  }
  addTable(page, "Severity", severity);
  addTable(page, "License", CountRows(summary.Licenses));
  addTable(page, "VEX status", CountRows(summary.VEX));
  addTable(page, "Provenance",
           {{"Builder", summary.Builder},
            {"Build type", summary.BuildType},
            {"Source", summary.Source}});
}

// The length of the UTF-8 sequence a lead byte starts; 0 for a byte that
// cannot start one.
int sequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

void attestationCache::put(const std::string& reference, pkgops::AttestationReport report) {
  base::MutexLock lock(mu_);
  reports_[reference] = std::move(report);
}

std::optional<attest::Result> attestationCache::get(const std::string& reference,
                                                    const std::string& digest) const {
  base::MutexLock lock(mu_);
  auto it = reports_.find(reference);
  if (it == reports_.end()) return std::nullopt;
  for (const attest::Result& result : it->second.Attestations) {
    if (result.Digest == digest) return result;
  }
  return std::nullopt;
}

base::Result<std::vector<tui::ManualTopic>> tuiAttestations(const base::Context& ctx,
                                                            std::string_view reference) {
  const std::string ref(reference);
  base::Result<pkgops::AttestationReport> report = AttestationReport(ctx, ref, "", {});
  if (!report) return std::unexpected(report.error());
  std::vector<tui::ManualTopic> topics;
  for (const attest::Result& result : report->Attestations) {
    topics.push_back({.Slug = result.Digest, .Title = attestationTitle(result)});
  }
  attested.put(ref, std::move(*report));
  return topics;
}

base::Result<std::string> tuiAttestationContent(const base::Context& ctx,
                                                std::string_view reference,
                                                std::string_view digest) {
  const std::string ref(reference), dig(digest);
  base::Result<pkgops::Ops> ops = pkgops::Ops::ForCurrentScope();
  if (!ops) return std::unexpected(ops.error());
  base::Result<std::string> resolved = ResolveReference(ref);
  if (!resolved) return std::unexpected(resolved.error());
  base::Result<std::string> statement = ops->AttestationStatement(ctx, *resolved, dig);
  if (!statement) return std::unexpected(statement.error());
  attest::Result result = attested.get(ref, dig).value_or(attest::Result{});
  return attestationMarkdown(ref, *statement, result);
}

std::string attestationTitle(const attest::Result& result) {
  constexpr std::string_view sep = " \u00B7 ";
  std::string title = attest::ShortPredicateType(result.PredicateType);
  title += std::string(sep) + result.Status;
  if (!result.Platform.empty()) title += std::string(sep) + result.Platform;
  if (result.Summary && !result.Summary->Text.empty()) {
    title += std::string(sep) + result.Summary->Text;
  }
  return title;
}

std::string attestationMarkdown(const std::string& reference, std::string_view statement,
                                const attest::Result& result) {
  std::string page = fmt::format("# {} attestation\n\n| | |\n|---|---|\n",
                                 cell(attest::ShortPredicateType(result.PredicateType)));
  addRow(page, "Status", result.Status);
  addRow(page, "Type", result.PredicateType);
  if (!result.KeyID.empty()) {
    addRow(page, "Signed by", result.KeyID + " (" + result.Fingerprint + ")");
  }
  addRow(page, "Platform", result.Platform);
  addRow(page, "Source", result.Source + ", " + result.Format);
  addRow(page, "Created", result.Created);
  addRow(page, "Subject", "`" + result.Subject + "`");
  addRow(page, "Digest", "`" + result.Digest + "`");
  if (!result.Error.empty()) page += "\n> " + cell(result.Error) + "\n";
  if (result.Summary) addSummary(page, *result.Summary);
  page += "\n## Statement\n\n";
  if (statement.size() > maxStatementMarkdown) {
    page += fmt::format(
        "The statement is {} bytes; showing the start. Full: `qob attest show {} {}`\n\n",
        statement.size(), cell(reference), cell(result.Digest));
    statement = cutAtCharacter(statement, maxStatementMarkdown);
  }
  const std::string fence = fenceFor(statement);
  page += fence + "json\n";
  page += statement;
  page += "\n" + fence + "\n";
  return page;
}

std::string_view cutAtCharacter(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
  // Step back over the continuation bytes of the character that the cut
  // would split; a lead byte whose sequence ends before the cut means the
  // bytes after it are stray and count as characters of their own.
  std::size_t start = max;
  while (start > 0 && max - start < 3 && isContinuation(text[start])) --start;
  int length = sequenceLength(static_cast<unsigned char>(text[start]));
  bool splits = start < max && length > 0 && start + length > max;
  return text.substr(0, splits ? start : max);
}

}  // namespace qob::cmd::qob
