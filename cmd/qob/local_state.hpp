#pragma once

// The local state as several commands show it: the outdated check and byte
// sizes (cmd_list.cpp), the deployments table (cmd_deploy.cpp) and what
// reading an installed package's manual needs (cmd_manual.cpp).
// Single-threaded, like the command that calls them.

#include <cstdint>
#include <string>
#include <vector>

#include "core/base/context.hpp"
#include "core/base/error.hpp"

namespace qob::install {
struct DeployReceipt;
}
namespace qob::pkgmanual {
struct Package;
}
namespace qob::pkgops {
struct OutdatedReport;
}

namespace qob::cmd::qob {

// The outdated check of the current store scope.
base::Result<pkgops::OutdatedReport> CheckOutdated(const base::Context& ctx);
// A byte count as "512 B", "1.5 KiB", "1.0 MiB" ... (powers of 1024).
std::string FormatSize(int64_t bytes);
// Writes the deployments table (NAME, VERSION, TARGET, FILES, DEPLOYED).
base::Error PrintDeployments(const std::vector<install::DeployReceipt>& receipts);
// What reading an installed package's manual needs: its active version in
// the default profile (none: the coded error 3 "<name> is not installed
// (no active version)"), its receipt and manifest, the shared bin directory.
base::Result<pkgmanual::Package> InstalledManualPackage(const std::string& name);

}  // namespace qob::cmd::qob
