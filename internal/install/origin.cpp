/*
 * Compares the repository part of a package reference with those recorded in the receipts of
 * installed versions and deployments, and turns the first mismatch into a conflict error.
 * CheckOrigin is a thin layer over OtherOrigin: a failed lookup is passed on as it is, and finding
 * no other origin gives the empty error that stands for success.
 */
#include "internal/install/origin.hpp"

#include "internal/cliutil/coded.hpp"
#include "internal/install/deploy.hpp"
#include "internal/install/services.hpp"
#include "internal/store/receipt.hpp"

namespace qob::install {

base::Result<std::optional<Origin>> OtherOrigin(const std::string& home, const std::string& name,
                                                const std::string& ref) {
  const std::string wanted = RepositoryOf(ref);
  // The empty test comes before RepositoryOf, so a receipt without a reference can't count as a
  // mismatch.
  auto other = [&](const std::string& reference) {
    return !reference.empty() && RepositoryOf(reference) != wanted;
  };
  base::Result<std::vector<store::Receipt>> installed = store::ListVersions(home, name);
  if (!installed) return std::unexpected(installed.error());
  for (const store::Receipt& r : *installed) {
    if (other(r.Reference)) return Origin{"installed", RepositoryOf(r.Reference)};
  }
  base::Result<std::vector<DeployReceipt>> deployed = DeploymentsOf(home, name);
  if (!deployed) return std::unexpected(deployed.error());
  for (const DeployReceipt& r : *deployed) {
    if (other(r.Reference)) return Origin{"deployed", RepositoryOf(r.Reference)};
  }
  return std::nullopt;
}

base::Error CheckOrigin(const std::string& home, const std::string& name, const std::string& ref,
                        std::string_view verb) {
  base::Result<std::optional<Origin>> origin = OtherOrigin(home, name, ref);
  if (!origin) return origin.error();
  // origin is an optional inside a Result: the test above catches a failed lookup, this one the
  // case with no conflict.
  if (!*origin) return {};
  return cliutil::Codedf(cliutil::Kind::kConflict,
                         "refusing to {} {} from {}: {} is {} from {} (use --force to replace it)",
                         verb, name, RepositoryOf(ref), name, (*origin)->How,
                         (*origin)->Repository);
}

}  // namespace qob::install
