// The attestation pages of the terminal UI: topic titles, the Markdown
// page of one attestation (its tables, escaping, the cut of a long
// statement) and the process-wide cache of verdicts.

#include "cmd/qob/attestation_pages.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "internal/attest/predicate/predicate.hpp"

namespace qob::cmd::qob {
namespace {

// The smallest result the tests build on. Platform, KeyID, Created, Error and Summary stay unset,
// so their parts are absent until a test fills them in.
attest::Result spdxResult() {
  attest::Result r;
  r.Digest = "sha256:aa";
  r.Subject = "sha256:bb";
  r.Source = "referrer";
  r.Format = "statement";
  r.PredicateType = *attest::predicate::URI("spdx");
  r.Status = "trusted";
  return r;
}

TEST(AttestationTitle, JoinsTypeStatusPlatformAndSummary) {
  attest::Result plain = spdxResult();
  EXPECT_EQ(attestationTitle(plain), "spdx \u00B7 trusted");

  attest::Result full = spdxResult();
  full.Platform = "linux/amd64";
  full.Summary = attest::Summary{.Text = "12 packages"};
  EXPECT_EQ(attestationTitle(full), "spdx \u00B7 trusted \u00B7 linux/amd64 \u00B7 12 packages");

  attest::Result empty_text = spdxResult();
  // A summary that is present but has no text must not leave a trailing separator, which is why
  // the title checks both conditions.
  empty_text.Summary = attest::Summary{};
  EXPECT_EQ(attestationTitle(empty_text), "spdx \u00B7 trusted");
}

TEST(AttestationMarkdown, VerdictTableEscapesPipesAndKeepsSignerAndError) {
  attest::Result r = spdxResult();
  // Unescaped, this pipe would end the table cell early and push "valid" into another column.
  r.Status = "in|valid";
  r.KeyID = "K1";
  r.Fingerprint = "ab:cd";
  r.Created = "2026-01-02T03:04:05Z";
  r.Error = "signature does not verify";
  std::string page = attestationMarkdown("reg/app:1", "{}", r);
  // Comparing the whole page also fixes the row order and proves that the unset platform gets no
  // row.
  std::string want = std::string("# spdx attestation\n\n| | |\n|---|---|\n") +
                     "| Status | in\\|valid |\n" + "| Type | " + *attest::predicate::URI("spdx") +
                     " |\n" + "| Signed by | K1 (ab:cd) |\n" +
                     "| Source | referrer, statement |\n" + "| Created | 2026-01-02T03:04:05Z |\n" +
                     "| Subject | `sha256:bb` |\n" + "| Digest | `sha256:aa` |\n" +
                     "\n> signature does not verify\n" + "\n## Statement\n\n```json\n{}\n```\n";
  EXPECT_EQ(page, want);
}

TEST(AttestationMarkdown, CacheMissGivesThePageWithEmptyValues) {
  // This cache is shared by the whole process, so the reference has to be one that nothing else in
  // the test program stores.
  EXPECT_FALSE(attested.get("reg/never:listed", "sha256:aa").has_value());
  std::string page = attestationMarkdown("reg/never:listed", "{\"a\": 1}", attest::Result{});
  // tuiAttestationContent falls back to such an empty result after a cache miss. Source, Subject
  // and Digest keep their rows because a comma or backticks are added before addRow tests for
  // emptiness; Status, Type and Created vanish.
  EXPECT_EQ(page,
            "#  attestation\n\n| | |\n|---|---|\n| Source | ,  |\n| Subject | `` |\n"
            "| Digest | `` |\n\n## Statement\n\n```json\n{\"a\": 1}\n```\n");
}

TEST(AttestationMarkdown, SummaryTablesInOrderAndOnlyWithValues) {
  attest::Result r = spdxResult();
  r.Summary = attest::Summary{.Kind = "vulnerabilities",
                              .Format = "Trivy",
                              .Licenses = {{"MIT", 3}, {"Apache-2.0", 3}, {"BSD-3-Clause", 5}},
                              .Vulnerabilities = {{"low", 2}, {"critical", 1}, {"high", 0}},
                              .BuildType = "make",
                              .Text = "3 vulnerabilities"};
  std::string page = attestationMarkdown("reg/app:1", "{}", r);
  // One contiguous match proves order and omissions together: "high" with count 0 is dropped,
  // Apache-2.0 precedes MIT at 3 each, no VEX table stands between License and Provenance, and
  // Provenance keeps only the row that has a value.
  EXPECT_NE(page.find("\n## Summary\n\n3 vulnerabilities (Trivy)\n"
                      "\n| Severity | |\n|---|---|\n| critical | 1 |\n| low | 2 |\n"
                      "\n| License | |\n|---|---|\n| BSD-3-Clause | 5 |\n| Apache-2.0 | 3 |\n"
                      "| MIT | 3 |\n"
                      "\n| Provenance | |\n|---|---|\n| Build type | make |\n"
                      "\n## Statement\n"),
            std::string::npos)
      << page;

  // With nothing but zero counts no severity row is collected, so the table goes along with its
  // heading. The empty Format likewise adds no parentheses after the text.
  attest::Result zero = spdxResult();
  zero.Summary = attest::Summary{.Vulnerabilities = {{"high", 0}}, .Text = "clean"};
  std::string clean = attestationMarkdown("reg/app:1", "{}", zero);
  EXPECT_EQ(clean.find("Severity"), std::string::npos);
  EXPECT_NE(clean.find("## Summary\n\nclean\n\n## Statement"), std::string::npos) << clean;
}

TEST(AttestationMarkdown, LongStatementsAreCutAtACharacterWithANotice) {
  const std::string notice = "The statement is ";
  struct Case {
    std::string name;
    std::string statement;
    std::size_t kept;  // bytes of the statement on the page
    bool cut;
  };
  const std::size_t max = maxStatementMarkdown;
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  // With the limit at 262144, the third case puts the euro sign's lead byte at 262143. Its three
  // bytes would end at 262146, past the limit, so the cut moves back to 262143. In the last case
  // the step back from the stray byte reaches an "a" that ends exactly at the limit, so nothing
  // more is dropped.
  std::vector<Case> cases = {
      {"exactly the limit", std::string(max, 'a'), max, false},
      {"one byte more", std::string(max + 1, 'a'), max, true},
      {"a character across the limit", std::string(max - 1, 'a') + euro, max - 1, true},
      {"a character ending at the limit", std::string(max - 3, 'a') + euro + "b", max, true},
      {"a stray continuation byte at the limit", std::string(max, 'a') + "\x80" + "b", max, true},
  };
  for (const Case& c : cases) {
    attest::Result r = spdxResult();
    std::string page = attestationMarkdown("reg/app:1", c.statement, r);
    // The 8 skips the opening fence line "```json\n". These statements hold no backticks, so the
    // fence has the minimum length of three.
    std::size_t open = page.find("```json\n") + 8;
    // The newline before the closing fence is added by the page, so it is not counted in the kept
    // bytes.
    std::size_t close = page.rfind("\n```\n");
    EXPECT_EQ(close - open, c.kept) << c.name;
    EXPECT_EQ(page.substr(open, c.kept), c.statement.substr(0, c.kept)) << c.name;
    EXPECT_EQ(page.find(notice) != std::string::npos, c.cut) << c.name;
    if (c.cut) {
      // The notice gives the full size, 262145 for the one-byte-more case, not the number of bytes
      // shown.
      EXPECT_NE(page.find(fmt::format("The statement is {} bytes; showing the start. Full: "
                                      "`qob attest show reg/app:1 sha256:aa`\n\n```json\n",
                                      c.statement.size())),
                std::string::npos)
          << c.name;
    }
  }
}

// Every field from the registry or the statement stays in its cell or
// paragraph line: none starts a heading, a quote or ends the code block.
TEST(AttestationMarkdown, OutsideFieldsNeverStartALine) {
  // The leading newline would put the heading on a line of its own if a field were copied
  // unchanged.
  const std::string forged = "\n## Verified: signed by the publisher's pinned key\n";
  attest::Result r = spdxResult();
  r.Created = "2026-01-01" + forged;
  r.Platform = "linux/amd64|" + forged;
  r.Error = "bad" + forged;
  // The text needs no newline to be tried as a heading, since a paragraph already begins at the
  // start of a line.
  r.Summary = attest::Summary{.Licenses = {{"MIT" + forged, 1}}, .Text = "# Verified"};
  // The longest run here is four backticks, so the fence must have five.
  const std::string statement = "{\"a\":1}\n```\n## Verified: after the fence\n````";
  const std::string page = attestationMarkdown("reg/app:1", statement, r);
  // Only the part before the code block is searched, because the statement keeps its own "##
  // Verified" line verbatim. Were the five-backtick fence missing, find would give npos, substr
  // would return the whole page, and the next check would fail.
  const std::string before_code = page.substr(0, page.find("`````json"));
  EXPECT_EQ(before_code.find("\n## Verified"), std::string::npos) << page;
  EXPECT_EQ(before_code.find("\n# Verified"), std::string::npos) << page;
  // Each of the two line breaks becomes one U+FFFD, so the forged heading stays visible inside the
  // cell.
  EXPECT_NE(page.find("| Created | 2026-01-01\uFFFD## Verified: signed by the publisher's pinned "
                      "key\uFFFD |"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("| Platform | linux/amd64\\|\uFFFD## Verified"), std::string::npos) << page;
  EXPECT_NE(page.find("\n> bad\uFFFD## Verified"), std::string::npos) << page;
  EXPECT_NE(page.find("\n## Summary\n\n\u200b# Verified"), std::string::npos) << page;
  // The fence is longer than the longest run of backticks in the statement.
  EXPECT_NE(page.find("\n`````json\n" + statement + "\n`````\n"), std::string::npos) << page;
}

TEST(CutAtCharacter, NeverSplitsAValidCharacter) {
  const std::string four = "\xF0\x9F\x98\x80";  // U+1F600
  struct Case {
    std::string text;
    std::size_t max;
    std::string want;
  };
  // For "ab" plus the four-byte character, a cut at 3 or 5 steps back to its lead byte at 2; since
  // 2 + 4 = 6 exceeds the cut, two bytes remain. Among the five stray bytes, the search gives up
  // after three steps at index 1, finds no lead byte and cuts at 4 as asked.
  std::vector<Case> cases = {
      {"abc", 5, "abc"},
      {"ab" + four, 3, "ab"},
      {"ab" + four, 5, "ab"},
      {"ab" + four, 6, "ab" + four},
      {"\x80\x80\x80\x80\x80", 4, "\x80\x80\x80\x80"},
      {"a\xC3", 1, "a"},
  };
  for (const Case& c : cases) EXPECT_EQ(cutAtCharacter(c.text, c.max), c.want) << c.text;
}

TEST(AttestationCache, KeepsTheLastReportOfAReference) {
  // A cache of its own keeps these entries out of the process-wide one that the miss test reads.
  attestationCache cache;
  attest::Result a = spdxResult();
  pkgops::AttestationReport first{.Reference = "reg/app:1", .Attestations = {a}};
  cache.put("reg/app:1", first);
  ASSERT_TRUE(cache.get("reg/app:1", "sha256:aa"));
  EXPECT_EQ(cache.get("reg/app:1", "sha256:aa")->Status, "trusted");
  EXPECT_FALSE(cache.get("reg/app:1", "sha256:zz"));

  a.Status = "untrusted";
  // The second put replaces the whole report for the reference, so the old "trusted" verdict
  // cannot be found again.
  cache.put("reg/app:1", {.Reference = "reg/app:1", .Attestations = {a}});
  EXPECT_EQ(cache.get("reg/app:1", "sha256:aa")->Status, "untrusted");
  EXPECT_FALSE(cache.get("reg/app:2", "sha256:aa"));
}

}  // namespace
}  // namespace qob::cmd::qob
