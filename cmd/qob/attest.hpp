#pragma once

// The attestation verification report as qob attest verify builds it
// (cmd_attest.cpp), for that command and for the pages of the terminal UI,
// with the small table helpers they share. Single-threaded, like the
// command that calls them.

#include <map>
#include <string>
#include <vector>

#include "core/base/context.hpp"
#include "core/base/error.hpp"
#include "internal/oci/reference.hpp"

namespace qob::core::trust::minisign {
struct PublicKey;
}
namespace qob::pkgops {
struct AttestationReport;
}

namespace qob::cmd::qob {

// The verification report of ref (expanded through the registry contexts)
// for a platform text (empty: the reference itself) against keys (empty:
// the keys accepted for the repository). Registry failures classified.
base::Result<pkgops::AttestationReport> AttestationReport(
    const base::Context& ctx, const std::string& ref, const std::string& platform_text,
    const std::vector<core::trust::minisign::PublicKey>& keys);
// (name, count) rows of a count map: highest count first, ties by name.
std::vector<std::vector<std::string>> CountRows(const std::map<std::string, int>& counts);
// The reference without its tag and digest (a port's ":" before the last
// "/" stays).
using oci::RepositoryOf;

}  // namespace qob::cmd::qob
