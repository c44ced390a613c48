#pragma once

// The attestation pages of the terminal UI: the attestations of a
// reference as document topics (verified once, the verdicts kept for the
// process), and one attestation as a Markdown page made of its verdict and
// its in-toto statement. The page holds outside text as it came; the
// document view sanitises it before drawing.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.hpp"
#include "core/base/error.hpp"
#include "core/base/mutex.hpp"
#include "internal/attest/image.hpp"
#include "internal/pkgops/attestation_report.hpp"
#include "internal/tui/tui.hpp"

namespace qob::cmd::qob {

// The longest statement shown whole on a page, in bytes.
inline constexpr std::size_t maxStatementMarkdown = 262144;

// The attestation reports listed in this process, by the reference as the
// terminal UI passed it. Thread-safe: the UI lists and reads from several
// background tasks at once.
class attestationCache {
 public:
  // Stores (or replaces) the report of reference.
  void put(const std::string& reference, pkgops::AttestationReport report);
  // A copy of the first result of reference's report with that digest;
  // none when the reference was never listed or holds no such digest.
  std::optional<attest::Result> get(const std::string& reference, const std::string& digest) const;

 private:
  mutable base::Mutex mu_;
  std::map<std::string, pkgops::AttestationReport> reports_ QOB_GUARDED_BY(mu_);
};

// The process's cache.
inline attestationCache attested;

// The attestations of reference, verified against the keys the repository
// accepts, for every platform; the report is kept in `attested`. Errors:
// the report's, classified.
// Each is a topic: the attestation's digest and its attestationTitle.
base::Result<std::vector<tui::ManualTopic>> tuiAttestations(const base::Context& ctx,
                                                            std::string_view reference);

// The Markdown page of reference's attestation with that digest: the
// verdict remembered by tuiAttestations (an empty one when reference was
// not listed) and the statement. Errors: opening the store scope,
// resolving the reference, fetching the statement.
base::Result<std::string> tuiAttestationContent(const base::Context& ctx,
                                                std::string_view reference,
                                                std::string_view digest);

// "<short type> · <status>[ · <platform>][ · <summary text>]".
std::string attestationTitle(const attest::Result& result);

// The page: heading, verdict table, error quote, summary with its count
// tables, and the statement as a fenced JSON block, cut to
// maxStatementMarkdown bytes (at a character boundary) with a notice.
std::string attestationMarkdown(const std::string& reference, std::string_view statement,
                                const attest::Result& result);

// The longest start of text of at most max bytes that ends on a complete
// UTF-8 character (bytes that are no valid UTF-8 count as characters).
std::string_view cutAtCharacter(std::string_view text, std::size_t max);

}  // namespace qob::cmd::qob
